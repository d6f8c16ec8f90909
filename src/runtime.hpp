#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace plumo {

// The task runtime: one io_context, one worker thread per CPU, running until shutdown().
class Runtime {
  public:
    // Throws when a worker cannot be started (out of processes or memory); the workers started
    // until then are stopped and joined first, so that the caller can report it and exit.
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }

    // Stops every task at its next suspension point and waits for the workers.
    void shutdown();

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

}  // namespace plumo
