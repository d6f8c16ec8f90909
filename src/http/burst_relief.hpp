#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>

namespace plumo::http {

// Hands the memory of a burst of connections back to the system once the burst is over (see
// BurstTracker). glibc keeps what connections free in its heaps, one per worker thread, for
// reuse; after a burst of thousands that is tens of MiB the process would otherwise keep for
// good. malloc_trim(0) returns every whole free page of every heap. It runs on a thread of
// `io` SETTLE after the burst ended, so that the sessions ending with it are gone as well, and
// at most once per SETTLE however often connections come and go: it walks the free memory
// with one heap locked at a time (about 7 ms after 3,000 connections).
class BurstRelief {
  public:
    static constexpr std::chrono::milliseconds SETTLE{1000};

    explicit BurstRelief(boost::asio::io_context& io);

    // Counts one connection as open until the returned handle and all its copies are gone.
    std::shared_ptr<const void> hold();

  private:
    struct State;
    class Hold;
    std::shared_ptr<State> state_;
};

}  // namespace plumo::http
