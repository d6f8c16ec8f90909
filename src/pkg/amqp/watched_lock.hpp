#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace plumo::pkg::amqp {

// A lock around calls that may hang, which knows how long the running call has held it.
//
// A plain mutex would leave a caller that waits for it blind: if the call in progress never
// returns, neither does the wait. So the lock is a flag under a mutex, and a caller waits for
// it in slices, performing the watchdog duty it was given between slices; the duty asks
// stuck_longer_than() and decides what to do about a stuck call. A thread whose job is to
// watch takes the lock only if it is free (a try-guard) and never waits for it: it must stay
// free to act on a stuck call.
class WatchedLock {
  public:
    // `watchdog` runs on a waiting caller's thread after each `slice` it waited in vain.
    WatchedLock(std::chrono::milliseconds slice, std::function<void()> watchdog);
    WatchedLock(const WatchedLock&) = delete;
    WatchedLock& operator=(const WatchedLock&) = delete;

    // Holds the lock for one call, from construction to destruction.
    class Guard {
      public:
        // Waits for the lock in slices, as long as it takes.
        explicit Guard(WatchedLock& lock);
        // Takes the lock only if it is free at once; see owns_lock().
        Guard(WatchedLock& lock, std::try_to_lock_t);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        bool owns_lock() const { return owns_; }

        // A holder that makes several bounded calls in a row (waits of a few hundred
        // milliseconds each) marks the start of each, so that the watchdog bounds each call
        // rather than the whole series.
        void next_call();

      private:
        void take();  // with the mutex held

        WatchedLock& lock_;
        bool counted_;
        bool owns_ = false;
    };

    // True while the lock is held and its call started more than `limit` ago.
    bool stuck_longer_than(std::chrono::nanoseconds limit) const;

    // Records, for good, that a call under this lock was cut; true only for the first to
    // record it, so that a call is cut once however many watchers see it stuck.
    bool mark_cut() { return !cut_.exchange(true); }
    bool was_cut() const { return cut_.load(); }

    // True while a waiting Guard waits for the lock or holds it. A try-guard does not count,
    // so that a watcher can ask whether someone else is about to use what the lock guards.
    bool busy() const { return callers_.load() > 0; }

  private:
    using Clock = std::chrono::steady_clock;

    std::chrono::milliseconds slice_;
    std::function<void()> watchdog_;

    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;                        // under mutex_
    std::atomic<int> callers_{0};              // waiting Guards, waiting or holding
    std::atomic<Clock::rep> call_started_{0};  // start of the running call, or 0
    std::atomic<bool> cut_{false};
};

}  // namespace plumo::pkg::amqp
