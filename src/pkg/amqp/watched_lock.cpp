#include "pkg/amqp/watched_lock.hpp"

#include <utility>

namespace plumo::pkg::amqp {

WatchedLock::WatchedLock(std::chrono::milliseconds slice, std::function<void()> watchdog)
    : slice_(slice), watchdog_(std::move(watchdog)) {}

WatchedLock::Guard::Guard(WatchedLock& lock) : lock_(lock), counted_(true) {
    lock_.callers_.fetch_add(1);
    std::unique_lock state(lock_.mutex_);
    while (!lock_.released_.wait_for(state, lock_.slice_, [this] { return !lock_.held_; })) {
        state.unlock();  // the duty may take its time: a release must not wait for it
        lock_.watchdog_();
        state.lock();
    }
    take();
}

WatchedLock::Guard::Guard(WatchedLock& lock, std::try_to_lock_t) : lock_(lock), counted_(false) {
    std::lock_guard state(lock_.mutex_);
    if (!lock_.held_) take();
}

WatchedLock::Guard::~Guard() {
    if (owns_) {
        lock_.call_started_.store(0);
        {
            std::lock_guard state(lock_.mutex_);
            lock_.held_ = false;
        }
        lock_.released_.notify_one();
    }
    if (counted_) lock_.callers_.fetch_sub(1);
}

void WatchedLock::Guard::next_call() {
    if (owns_) lock_.call_started_.store(Clock::now().time_since_epoch().count());
}

void WatchedLock::Guard::take() {
    lock_.held_ = true;
    owns_ = true;
    lock_.call_started_.store(Clock::now().time_since_epoch().count());
}

bool WatchedLock::stuck_longer_than(std::chrono::nanoseconds limit) const {
    Clock::rep started = call_started_.load();
    if (started == 0) return false;
    return Clock::now().time_since_epoch() - Clock::duration(started) > limit;
}

}  // namespace plumo::pkg::amqp
