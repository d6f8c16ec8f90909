#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace plumo::http {

// Bytes read from a connection and not taken in yet, in one block that grows only when what
// is kept and the room asked for do not fit, and shrinks back on request.
class InputBuffer {
  public:
    std::string_view data() const { return {bytes_.get() + begin_, end_ - begin_}; }
    bool empty() const { return begin_ == end_; }

    void append(std::string_view bytes);
    void consume(size_t n) {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }

    // Free space for a read, at least `room` bytes; commit() what was read into it.
    boost::asio::mutable_buffer prepare(size_t room);
    void commit(size_t n) { end_ += n; }

    // When empty and larger than `bytes`: down to that size.
    void shrink(size_t bytes);

    size_t capacity() const { return capacity_; }

  private:
    std::unique_ptr<char[]> bytes_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
};

}  // namespace plumo::http
