#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace plumo::http {

// What a connection has to send, in order: bytes of its own (frame heads, control frames,
// small bodies), copied in, and views of larger response bodies, which it keeps alive until
// they are written instead of copying them.
class OutputQueue {
  public:
    void append(std::string_view bytes);
    // `view` lies in `body`'s pieces.
    void append(std::string_view view, const Body& body);

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The queue as buffers for one gather write; valid until the queue changes.
    std::span<const boost::asio::const_buffer> buffers();

    // Empties the queue, keeping its storage for the next answers.
    void clear();
    // Empties the queue and lets go of its storage, which a large answer may have grown.
    void release();

  private:
    // Bytes of our own are kept as a place in owned_, which appending may move.
    struct Entry {
        const char* view = nullptr;  // null: bytes of our own
        size_t offset = 0;           // into owned_, for bytes of our own
        size_t size = 0;
    };

    std::string owned_;
    std::vector<Entry> entries_;
    std::vector<Body> kept_;
    std::vector<boost::asio::const_buffer> buffers_;
    size_t size_ = 0;
};

}  // namespace plumo::http
