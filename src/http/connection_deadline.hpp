#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace plumo::http {

// The deadline of a connection whose handlers run on any worker thread, one at a time but on no
// strand. One timer serves all its deadlines and is armed again only when it fires before the
// deadline or when the deadline moves earlier than it is armed for, so that pushing the deadline
// forward at every request costs a store under an uncontended lock. When the deadline passes,
// the socket is shut down, which ends the read or write under way with an error wherever it
// runs; the socket object itself stays with the connection's own handlers.
class ConnectionDeadline {
  public:
    using Clock = std::chrono::steady_clock;
    using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>,
                                                    boost::asio::io_context::executor_type>;

    // `fd` is the connection's socket, open until stop().
    ConnectionDeadline(const boost::asio::io_context::executor_type& executor, int fd);

    // From now on the connection ends at `at`. `owner()` gives what keeps this object alive
    // while the timer waits; it is called only when the timer must be armed.
    template <typename Owner>
    void set(Clock::time_point at, Owner&& owner) {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        deadline_ = at;
        // Armed for this time or earlier: when it fires it finds the deadline and waits on.
        if (armed_for_ && *armed_for_ <= at) return;
        arm(at, owner());
    }

    // Before the socket is closed: nothing is shut down any more, and the timer's wait ends
    // at once, letting go of its owner.
    void stop();

  private:
    void arm(Clock::time_point at, std::shared_ptr<const void> owner);
    void on_timer(bool cancelled, std::shared_ptr<const void> owner);

    std::mutex mutex_;
    Timer timer_;
    const int fd_;
    Clock::time_point deadline_;
    std::optional<Clock::time_point> armed_for_;
    bool stopped_ = false;
};

}  // namespace plumo::http
