#include "api/auth/check_pool.hpp"

#include <pthread.h>

#include <algorithm>

#include "panic.hpp"

namespace plumo::api::auth {

size_t CheckPool::default_threads() {
    return std::max<size_t>(1, std::thread::hardware_concurrency() / 4);
}

std::shared_ptr<CheckPool> CheckPool::shared() {
    static const auto pool = [] {
        const size_t threads = default_threads();
        return std::make_shared<CheckPool>(threads, default_queue(threads));
    }();
    return pool;
}

CheckPool::CheckPool(size_t threads, size_t queue_capacity) : capacity_(queue_capacity) {
    try {
        for (size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { work(); });
            // Seen apart from the connections' threads in top -H and the like.
            pthread_setname_np(threads_.back().native_handle(), "plumo-auth");
        }
    } catch (...) {
        stop();
        throw;
    }
}

CheckPool::~CheckPool() {
    stop();
}

void CheckPool::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

bool CheckPool::try_submit(std::unique_ptr<Job> job) {
    {
        std::lock_guard lock(mutex_);
        // Jobs of requests reset or closed since they came make room first: a client that
        // sends and resets requests by the thousand does not fill the queue.
        if (queue_.size() >= capacity_) {
            std::erase_if(queue_,
                          [](const std::unique_ptr<Job>& queued) { return queued->cancelled(); });
        }
        if (queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

void CheckPool::work() {
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        if (job->cancelled()) continue;
        panic_on_escape("a credential check", [&] { job->run(); });
    }
}

}  // namespace plumo::api::auth
