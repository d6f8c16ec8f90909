#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace plumo::http {

// The event loops a listener's connections are spread over: each new connection goes to the
// loop that has the fewest open (ties in turn), and stays there.
class LoopSpread : public std::enable_shared_from_this<LoopSpread> {
  public:
    // `loops` must outlive every connection placed on them; at least one.
    explicit LoopSpread(std::span<boost::asio::io_context* const> loops);

    // The loop for the next connection.
    size_t choose();
    boost::asio::io_context& loop(size_t index) { return *loops_[index]; }

    // Counts a connection on loop `index` until the returned handle is gone; `also` goes with
    // it (what else the connection holds until its end).
    std::shared_ptr<const void> hold(size_t index, std::shared_ptr<const void> also);

    // Open connections on loop `index`.
    size_t open(size_t index) const { return open_[index].load(std::memory_order_relaxed); }
    size_t size() const { return loops_.size(); }

  private:
    struct Hold;

    std::vector<boost::asio::io_context*> loops_;
    std::unique_ptr<std::atomic<size_t>[]> open_;
    size_t next_ = 0;  // where ties start: only the accept loop chooses
};

}  // namespace plumo::http
