#include "http/output_queue.hpp"

namespace plumo::http {

void OutputQueue::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!entries_.empty() && entries_.back().view == nullptr) {
        entries_.back().size += bytes.size();
    } else {
        entries_.push_back({nullptr, owned_.size(), bytes.size()});
    }
    owned_ += bytes;
    size_ += bytes.size();
}

void OutputQueue::append(std::string_view view, const Body& body) {
    if (view.empty()) return;
    entries_.push_back({view.data(), 0, view.size()});
    // The stream, and with it the body, may end before the write.
    kept_.push_back(body);
    size_ += view.size();
}

std::span<const boost::asio::const_buffer> OutputQueue::buffers() {
    buffers_.clear();
    for (const Entry& entry : entries_) {
        const char* data = entry.view ? entry.view : owned_.data() + entry.offset;
        buffers_.emplace_back(data, entry.size);
    }
    return buffers_;
}

void OutputQueue::clear() {
    owned_.clear();
    entries_.clear();
    kept_.clear();
    buffers_.clear();
    size_ = 0;
}

void OutputQueue::release() {
    std::string().swap(owned_);
    std::vector<Entry>().swap(entries_);
    std::vector<Body>().swap(kept_);
    std::vector<boost::asio::const_buffer>().swap(buffers_);
    size_ = 0;
}

}  // namespace plumo::http
