#include "http/input_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace plumo::http {

void InputBuffer::append(std::string_view bytes) {
    if (bytes.empty()) return;  // its data may be null, which memcpy must not see
    boost::asio::mutable_buffer room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

boost::asio::mutable_buffer InputBuffer::prepare(size_t room) {
    if (capacity_ - end_ < room && begin_ > 0) {
        std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (capacity_ - end_ < room) {
        size_t capacity = std::max(end_ + room, 2 * capacity_);
        auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
        if (end_ > 0) std::memcpy(bytes.get(), bytes_.get(), end_);
        bytes_ = std::move(bytes);
        capacity_ = capacity;
    }
    return {bytes_.get() + end_, capacity_ - end_};
}

void InputBuffer::shrink(size_t bytes) {
    if (!empty() || capacity_ <= bytes) return;
    bytes_ = std::make_unique_for_overwrite<char[]>(bytes);
    capacity_ = bytes;
}

}  // namespace plumo::http
