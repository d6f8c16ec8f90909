#include "runtime.hpp"

#include <algorithm>

namespace plumo {

Runtime::Runtime() : work_(boost::asio::make_work_guard(io_)) {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    try {
        workers_.reserve(n);
        for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
    } catch (...) {
        shutdown();
        throw;
    }
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

}  // namespace plumo
