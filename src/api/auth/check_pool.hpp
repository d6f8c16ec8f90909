#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace plumo::api::auth {

// The threads that run credential checks, apart from the threads that serve connections, so
// that a check (tens to hundreds of milliseconds of CPU) never holds a connection's thread and
// checks can take only part of the host's CPUs. Jobs wait in a bounded queue, first come first
// run; one whose request is gone by its turn is dropped without running.
class CheckPool {
  public:
    class Job {
      public:
        virtual ~Job() = default;
        // Nobody waits for the outcome any more.
        virtual bool cancelled() const = 0;
        // Runs on a thread of the pool. An exception escaping it is a fatal internal error.
        virtual void run() = 0;
    };

    // The pool's threads on this host: a quarter of its CPUs, at least 1.
    static size_t default_threads();
    // The jobs that may wait on a pool of `threads` threads.
    static size_t default_queue(size_t threads) { return 8 * threads; }

    // The process's pool, with the default sizes; its threads start at the first call.
    static std::shared_ptr<CheckPool> shared();

    // Throws when a thread cannot be started (after stopping those that were).
    CheckPool(size_t threads, size_t queue_capacity);
    // Stops the threads once their running jobs end; jobs still waiting are dropped.
    ~CheckPool();
    CheckPool(const CheckPool&) = delete;
    CheckPool& operator=(const CheckPool&) = delete;

    // Queues `job`; false, and the job dropped, when the queue is full of jobs still wanted.
    bool try_submit(std::unique_ptr<Job> job);

  private:
    void stop();
    void work();

    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<Job>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace plumo::api::auth
