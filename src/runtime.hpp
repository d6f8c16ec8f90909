#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace plumo {

// The task runtime: a few event loops, each an io_context run by one thread of its own until
// shutdown(). The endpoint spreads its connections over them, and a connection stays on its
// loop, so that its handlers follow one another on one thread: nothing of a request hops
// between threads. Work that belongs to no connection (the certificate watch's timers) runs on
// the first loop. Collection and the bcrypt checks keep threads of their own.
class Runtime {
  public:
    // The most event loops a runtime starts by default, whatever the CPUs: the endpoint of an
    // exporter serves a few scrapers, and more loops only spread the same requests thinner
    // (each loop then sleeps and wakes for fewer of them).
    static constexpr unsigned MAX_DEFAULT_LOOPS = 4;

    // One loop per CPU this process may run on (its affinity mask), MAX_DEFAULT_LOOPS at most.
    static unsigned default_loops();

    // Throws when a loop's thread cannot be started (out of processes or memory); the threads
    // started until then are stopped and joined first, so that the caller can report it and
    // exit.
    explicit Runtime(unsigned loops = default_loops());
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first loop.
    boost::asio::io_context& io() { return *contexts_.front(); }
    // Every loop, the first one first.
    std::span<boost::asio::io_context* const> loops() const { return contexts_; }

    // Stops every task at its next suspension point and waits for the loops' threads.
    void shutdown();

  private:
    struct Loop {
        Loop();
        boost::asio::io_context io;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
        std::thread thread;
    };

    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<boost::asio::io_context*> contexts_;
};

}  // namespace plumo
