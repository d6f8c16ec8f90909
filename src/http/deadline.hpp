#pragma once

#include <boost/asio/basic_waitable_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "http/stream.hpp"

namespace plumo::http {

// When a connection ends if nothing moves it on: one timer on the connection's loop for all
// its deadlines (the head of a request, idling, a stalled answer). The timer is armed again only
// when it fires before the deadline or when the deadline moves earlier than it is armed for, so
// pushing the deadline forward at every request costs a store.
class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    // `expire` runs on the loop once the deadline has passed (it closes the connection).
    Deadline(const Executor& executor, std::function<void()> expire)
        : timer_(executor), expire_(std::move(expire)) {}

    // From now on the connection ends at `at`. `owner()` gives what keeps the connection alive
    // while the timer waits; it is called only when the timer must be armed.
    template <typename Owner>
    void set(Clock::time_point at, Owner&& owner) {
        if (stopped_) return;
        at_ = at;
        // Armed for this time or earlier: when it fires it finds the deadline and waits on.
        if (armed_for_ && *armed_for_ <= at) return;
        arm(at, owner());
    }

    Clock::time_point at() const { return at_; }

    // The connection is closing: nothing expires any more, and the timer lets go of its owner.
    void stop();

  private:
    void arm(Clock::time_point at, std::shared_ptr<const void> owner);

    boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Executor> timer_;
    std::function<void()> expire_;
    Clock::time_point at_;
    std::optional<Clock::time_point> armed_for_;
    uint64_t armings_ = 0;
    bool stopped_ = false;
};

}  // namespace plumo::http
