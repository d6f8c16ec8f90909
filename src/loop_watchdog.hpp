#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace plumo {

// Tells a watcher that the event loops still answer: every `period` it posts a probe to each
// loop and calls `alive` only once every loop has run the probe of the round before. A loop
// that is stuck in a handler (or has stopped) runs no probe, so `alive` stops being called and
// the watcher, systemd's watchdog, restarts the service. Runs on a thread of its own until
// destroyed.
class LoopWatchdog {
  public:
    LoopWatchdog(std::vector<boost::asio::io_context*> loops, std::chrono::milliseconds period,
                 std::function<void()> alive);
    ~LoopWatchdog();
    LoopWatchdog(const LoopWatchdog&) = delete;
    LoopWatchdog& operator=(const LoopWatchdog&) = delete;

  private:
    struct Round;
    std::jthread thread_;
};

}  // namespace plumo
