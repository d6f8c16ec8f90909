#include "collector/libvirt/work_pool.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "panic.hpp"

namespace plumo::collector::libvirt {

size_t default_concurrency() {
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
}

WorkPool::WorkPool(size_t workers) {
    try {
        threads_.reserve(std::max<size_t>(workers, 1));
        for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) {
            threads_.emplace_back([this](std::stop_token stop) { run(stop); });
        }
    } catch (const std::system_error& e) {
        panic(std::string("collection workers cannot be started: ") + e.what());
    }
}

WorkPool::~WorkPool() {
    for (std::jthread& thread : threads_) thread.request_stop();
    for (std::jthread& thread : threads_) thread.join();
}

void WorkPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    posted_.notify_one();
}

void WorkPool::run(std::stop_token stop) {
    panic_on_escape("collection worker", [&] {
        std::unique_lock lock(mutex_);
        for (;;) {
            posted_.wait(lock, stop, [this] { return !tasks_.empty(); });
            if (tasks_.empty()) return;  // told to stop
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // what the task held goes before the next one starts
            lock.lock();
        }
    });
}

}  // namespace plumo::collector::libvirt
