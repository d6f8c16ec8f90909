#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace plumo::collector::libvirt {

// How many host questions a pass keeps under way at once: one per CPU, since each helper
// call is a bash start that needs a CPU; at least 2, so that the waits overlap even on one
// CPU; at most 8, so that a large host's helper and routers are not flooded.
size_t default_concurrency();

template <typename T>
class InOrder;

// A fixed set of worker threads for the blocking questions of a pass (helper calls, router
// reads), started with the pool and ended with it. Work starts in the order it was handed in,
// at most `workers` pieces at a time. Work must not throw: that is a fatal internal error.
class WorkPool {
  public:
    explicit WorkPool(size_t workers);
    // Ends the workers once the work under way is done.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    size_t workers() const { return threads_.size(); }

    // Runs job(0) ... job(count - 1) on the workers and hands the results back in index
    // order, whatever order they finish in. `job` and what it refers to must outlive the
    // returned InOrder.
    template <typename T, typename Job>
    InOrder<T> map(size_t count, Job job);

  private:
    void post(std::function<void()> task);
    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any posted_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::jthread> threads_;  // last: joined before the queue goes away
};

// The results of one WorkPool::map, taken in index order by the thread that asked for them.
template <typename T>
class InOrder {
  public:
    InOrder(InOrder&&) noexcept = default;
    InOrder& operator=(InOrder&&) = delete;
    InOrder(const InOrder&) = delete;
    InOrder& operator=(const InOrder&) = delete;
    // Jobs that have not started never will, and the ones under way are waited for, so no
    // job outlives what it refers to.
    ~InOrder();

    size_t size() const { return state_->results.size(); }

    // Waits for the result of job `i` and takes it; each result can be taken once.
    T take(size_t i);

  private:
    friend class WorkPool;

    struct State {
        explicit State(size_t count) : results(count) {}
        std::mutex mutex;
        std::condition_variable finished;
        std::vector<std::optional<T>> results;
        size_t running = 0;
        bool abandoned = false;
    };

    explicit InOrder(size_t count) : state_(std::make_shared<State>(count)) {}

    std::shared_ptr<State> state_;
};

template <typename T, typename Job>
InOrder<T> WorkPool::map(size_t count, Job job) {
    InOrder<T> batch(count);
    auto shared_job = std::make_shared<Job>(std::move(job));
    for (size_t i = 0; i < count; ++i) {
        post([state = batch.state_, shared_job, i] {
            {
                std::lock_guard lock(state->mutex);
                if (state->abandoned) return;
                ++state->running;
            }
            T result = (*shared_job)(i);
            {
                std::lock_guard lock(state->mutex);
                state->results[i].emplace(std::move(result));
                --state->running;
            }
            state->finished.notify_all();
        });
    }
    return batch;
}

template <typename T>
T InOrder<T>::take(size_t i) {
    std::unique_lock lock(state_->mutex);
    state_->finished.wait(lock, [&] { return state_->results[i].has_value(); });
    T result = std::move(*state_->results[i]);
    state_->results[i].reset();
    return result;
}

template <typename T>
InOrder<T>::~InOrder() {
    if (!state_) return;  // moved from
    std::unique_lock lock(state_->mutex);
    state_->abandoned = true;
    state_->finished.wait(lock, [&] { return state_->running == 0; });
}

}  // namespace plumo::collector::libvirt
