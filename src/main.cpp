#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collector/libvirt/ticker.hpp"
#include "http/server.hpp"
#include "logging.hpp"
#include "options.hpp"
#include "panic.hpp"

namespace {

using plumo::logging::Target;

// The task runtime: one io_context, one worker thread per CPU.
class Runtime {
  public:
    Runtime() : work_(boost::asio::make_work_guard(io_)) {
        unsigned n = std::max(1u, std::thread::hardware_concurrency());
        workers_.reserve(n);
        for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() { shutdown(); }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }

    // Stops every task at its next suspension point and waits for the workers.
    void shutdown() {
        work_.reset();
        io_.stop();
        for (auto& t : workers_) {
            if (t.joinable()) t.join();
        }
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

int run(Runtime& runtime, int argc, char** argv) {
    plumo::install_panic_hook();
    if (std::error_code ec = plumo::logging::setup_logging()) {
        // No log destination exists yet: the panic writes nothing and exits 70.
        plumo::panic("cannot set up logging: " + ec.message());
    }
    plumo::options::ExporterOptions options = plumo::options::parse(argc, argv);
    if (plumo::logging::enabled(plumo::logging::Level::info)) {
        plumo::logging::info(Target::plumo_exporter,
                             "Exporter Options: " + plumo::options::render(options));
    }
    std::string amqp_uri = plumo::options::gen_amqp_uri(options);
    std::string libvirt_uri = plumo::options::gen_libvirt_uri(options);
    plumo::collector::libvirt::ticker(std::move(amqp_uri), std::move(libvirt_uri),
                                      options.libvirt_ticker, options.amqp_retry_max,
                                      options.amqp_retry_interval);

    auto allow_list = std::make_shared<const plumo::http::AllowList>(std::move(options.allow_addr));
    auto bound = plumo::http::bind_listener(runtime.io(), options.listen_addr);
    if (auto* reason = std::get_if<std::string>(&bound)) {
        plumo::panic("error binding to " + options.listen_addr.text() + ": " + *reason);
    }
    auto& acceptor = std::get<boost::asio::ip::tcp::acceptor>(bound);
    if (plumo::logging::enabled(plumo::logging::Level::info)) {
        plumo::logging::info(Target::plumo_exporter,
                             "Listening on http://" + options.listen_addr.text());
    }
    if (auto error = plumo::http::serve(runtime.io(), acceptor, allow_list)) {
        plumo::logging::error(Target::plumo_exporter, "a server error occurred: " + *error);
    }
    return 0;
}

// Every client connection is a descriptor. With the usual soft limit of 1024, a thousand idle
// clients would lock allowed scrapers out until they time out; the hard limit is ours to use.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Memory glibc keeps for reuse, measured as the resident set after 400 scrapes of 20,000
// series (a 3 MB exposition page) with 2 and with 16 worker threads: 20 and 102 MB by default,
// 8 and 11 MB with a fixed mmap threshold, 20 and 20 MB with two heaps, 8 and 9 MB with both.
// - By default glibc raises its mmap threshold to the largest block freed so far, after which
//   every page comes from the heap of the worker that served the scrape and stays there.
//   Fixed at 128 KiB, blocks that large (the page, an HTTP/2 output queue) are mapped for
//   their use and unmapped when freed, at the price of the page faults of mapping each page
//   afresh: about 15 ms of CPU per scrape in a VM. It fixes the trim threshold at 128 KiB too.
// - glibc makes up to eight heaps (arenas) per CPU and there is a worker per CPU; what each
//   heap keeps adds up with the workers on a large host. Two heaps bound it.
// What a burst of connections leaves behind the HTTP server hands back with malloc_trim.
void tune_allocator() {
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace

int main(int argc, char** argv) {
    tune_allocator();
    ::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }
    int status = run(*runtime, argc, argv);
    runtime->shutdown();
    // The collection task and the sender still run on threads of their own; ending here
    // skips the destruction of statics they use. Every log line is already flushed.
    std::fflush(nullptr);
    ::_exit(status);
}
