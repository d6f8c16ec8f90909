#include "loop_watchdog.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace plumo {

// The probes of one round: how many loops have run theirs. Shared with the probes, which may
// run after the watchdog is gone.
struct LoopWatchdog::Round {
    std::atomic<size_t> answered{0};
};

LoopWatchdog::LoopWatchdog(std::vector<boost::asio::io_context*> loops,
                           std::chrono::milliseconds period, std::function<void()> alive)
    : thread_([loops = std::move(loops), period, alive = std::move(alive)](std::stop_token stop) {
          auto post_round = [&loops] {
              auto round = std::make_shared<Round>();
              for (boost::asio::io_context* loop : loops) {
                  boost::asio::post(*loop, [round] { round->answered.fetch_add(1); });
              }
              return round;
          };
          std::mutex mutex;
          std::condition_variable_any wake;
          std::shared_ptr<Round> round = post_round();
          while (!stop.stop_requested()) {
              {
                  std::unique_lock lock(mutex);
                  wake.wait_for(lock, stop, period, [] { return false; });
              }
              if (stop.stop_requested()) return;
              // A stuck loop leaves its probe queued: the round stays unanswered, and no
              // further probes pile up behind it.
              if (round->answered.load() < loops.size()) continue;
              alive();
              round = post_round();
          }
      }) {}

LoopWatchdog::~LoopWatchdog() = default;

}  // namespace plumo
