#include "runtime.hpp"

#include <sched.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace plumo {

// One thread runs each loop: the io_context is told so, and needs to wake no other thread.
// Its reactor (the epoll, timer and wake-up descriptors) is made at once, as a timer needs it,
// rather than with the loop's first connection: the process's descriptors do not grow later.
Runtime::Loop::Loop() : io(1), work(boost::asio::make_work_guard(io)) {
    boost::asio::steady_timer reactor_now(io);
}

unsigned Runtime::default_loops() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int cpus = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
    if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(static_cast<unsigned>(cpus), 1u, MAX_DEFAULT_LOOPS);
}

Runtime::Runtime(unsigned loops) {
    loops = std::max(loops, 1u);
    try {
        loops_.reserve(loops);
        contexts_.reserve(loops);
        for (unsigned i = 0; i < loops; ++i) {
            auto& loop = loops_.emplace_back(std::make_unique<Loop>());
            contexts_.push_back(&loop->io);
            loop->thread = std::thread([&io = loop->io] { io.run(); });
        }
    } catch (...) {
        shutdown();
        throw;
    }
}

Runtime::~Runtime() {
    shutdown();
    // What each loop still holds goes with its io_context, and may hold objects of the first
    // loop (the timers of work that belongs to no connection): the first loop goes last.
    while (!loops_.empty()) loops_.pop_back();
}

void Runtime::shutdown() {
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->io.stop();
    }
    for (auto& loop : loops_) {
        if (loop->thread.joinable()) loop->thread.join();
    }
}

}  // namespace plumo
