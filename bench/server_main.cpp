// The service's HTTP side over a filled registry: the same runtime, endpoint (api::Endpoint),
// transport (plumo::http::serve) and handlers as the service, after one real collection pass.
// Beside them, for comparison in the same process, GET /metrics-uncached on LISTEN answers as
// the service did before the page was kept: every scrape encodes the whole page into a buffer
// of its own.
//
//   bench_server [--loops N] LISTEN [LIBVIRT_URI HELPER AMQP_PORT SSH_PORT]
//                [--also ADDR WEB_CONFIG_FILE]...
//   bench_server bcrypt COST < PASSWORD
//   bench_server half-open SOURCE_IP PORT COUNT HOLD_SECONDS
//
// Each --also serves the same registry on one more listener, as the service would with that
// web configuration file (TLS, basic auth). --loops sets the runtime's event loops (the
// service's default otherwise), to measure what more or fewer cost. Run from a deploy tree's
// bin/ (log and pages are relative to it). Prints its resident set before and after the pass,
// then serves 127.0.0.1 until it is killed. The bcrypt mode prints the hash of the password
// read from stdin (up to its first newline) made by the system's crypt library with a fresh
// salt, for the files. The half-open mode is a client: COUNT connections from SOURCE_IP to
// 127.0.0.1:PORT that each send half a TLS hello and wait (see hold_half_open).
#include <crypt.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allocator.hpp"
#include "api/endpoint.hpp"
#include "api/handlers/handlers.hpp"
#include "collector/libvirt/spawn.hpp"
#include "driver.hpp"
#include "half_open.hpp"
#include "http/server.hpp"
#include "metrics/encoder.hpp"
#include "metrics/process_metrics.hpp"
#include "runtime.hpp"
#include "util/ip.hpp"

namespace {

using namespace plumo;

void fill(const std::string& libvirt_uri, const std::string& helper, uint16_t amqp_port,
          uint16_t ssh_port) {
    auto start = std::chrono::steady_clock::now();
    collector::libvirt::PassContext context{bench::pass_settings(helper, ssh_port)};
    collector::libvirt::spawn(bench::open_publisher_or_exit(amqp_port), libvirt_uri, context);
    context.sender.wait_idle(std::chrono::seconds(60));
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("pass_seconds %.3f\n", took.count());
}

// The page encoded anew into one buffer for this request, as every scrape did before.
http::Response uncached_page() {
    metrics::update_process_metrics();
    std::string page;
    if (metrics::encode(metrics::registry(), page) ||
        metrics::encode(metrics::process_registry(), page)) {
        return {502, {}, {}};
    }
    return {200,
            {{"Content-Type", std::string(metrics::CONTENT_TYPE)}},
            std::make_shared<const std::string>(std::move(page))};
}

http::ServiceFactory with_uncached_route(http::ServiceFactory service_for) {
    return [service_for = std::move(service_for)](const util::IpAddr& client) -> http::Service {
        return [service = service_for(client)](http::Request request,
                                               http::Deferral& deferral) -> http::Answer {
            if (request.target == "/metrics-uncached") return uncached_page();
            return service(std::move(request), deferral);
        };
    };
}

// A bcrypt hash of the password on stdin at `cost`, as the web configuration file wants it.
int print_bcrypt(const char* cost_text) {
    int cost = std::atoi(cost_text);
    std::string password;
    std::getline(std::cin, password);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (cost < 4 || cost > 31 ||
        crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                         sizeof setting) == nullptr) {
        std::fprintf(stderr, "bench_server: no bcrypt setting of cost %s\n", cost_text);
        return 2;
    }
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
    if (hash == nullptr || hash[0] == '*') {
        std::fprintf(stderr, "bench_server: the crypt library made no bcrypt hash\n");
        return 1;
    }
    std::printf("%s\n", hash);
    return 0;
}

struct Listener {
    util::SocketAddr address;
    std::optional<std::string> web_config_file;  // none: the plain listener, without a file
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: bench_server [--loops N] LISTEN [LIBVIRT_URI HELPER AMQP_PORT SSH_PORT] "
                 "[--also ADDR WEB_CONFIG_FILE]...\n"
                 "       bench_server bcrypt COST < PASSWORD\n"
                 "       bench_server half-open SOURCE_IP PORT COUNT HOLD_SECONDS\n");
    std::exit(2);
}

// The endpoint as main.cpp builds it from the listener's file, or exit 1 with the reason.
api::Endpoint endpoint_or_exit(Runtime& runtime, const Listener& listener) {
    auto endpoint = api::Endpoint::make(runtime.io(), listener.web_config_file);
    if (!endpoint) {
        std::fprintf(stderr, "%s\n", endpoint.error().c_str());
        std::_Exit(1);
    }
    return std::move(endpoint).value();
}

boost::asio::ip::tcp::acceptor bind_or_exit(Runtime& runtime, const util::SocketAddr& address) {
    auto bound = http::bind_listener(runtime.io(), address);
    if (!bound) {
        std::fprintf(stderr, "cannot bind %s: %s\n", address.text().c_str(), bound.error().c_str());
        std::_Exit(1);
    }
    return std::move(bound).value();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "bcrypt") return print_bcrypt(argv[2]);
    if (argc == 6 && std::string(argv[1]) == "half-open") {
        return bench::hold_half_open(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                                     std::atoi(argv[5]));
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    unsigned loops = Runtime::default_loops();
    if (args.size() >= 2 && args[0] == "--loops") {
        int n = std::atoi(args[1].c_str());
        if (n < 1) usage();
        loops = static_cast<unsigned>(n);
        args.erase(args.begin(), args.begin() + 2);
    }
    std::vector<Listener> extra;
    while (args.size() >= 3 && args[args.size() - 3] == "--also") {
        auto address = util::parse_socket_addr(args[args.size() - 2]);
        if (!address) usage();
        extra.insert(extra.begin(), Listener{*address, args.back()});
        args.resize(args.size() - 3);
    }
    if (args.size() != 1 && args.size() != 5) usage();
    auto listen = util::parse_socket_addr(args[0]);
    if (!listen) usage();
    tune_allocator();  // as the service does at start-up
    ::signal(SIGPIPE, SIG_IGN);
    bench::setup_logging_or_exit();

    Runtime runtime(loops);
    std::printf("rss_idle_kib %llu\n", static_cast<unsigned long long>(bench::rss_kib()));
    std::printf("heap_idle_kib %llu\n", static_cast<unsigned long long>(bench::heap_in_use_kib()));
    if (args.size() == 5) {
        fill(args[1], args[2], static_cast<uint16_t>(std::atoi(args[3].c_str())),
             static_cast<uint16_t>(std::atoi(args[4].c_str())));
        std::printf("rss_filled_kib %llu\n", static_cast<unsigned long long>(bench::rss_kib()));
        std::printf("heap_filled_kib %llu\n",
                    static_cast<unsigned long long>(bench::heap_in_use_kib()));
    }
    std::fflush(stdout);

    auto allow = std::make_shared<const api::handlers::AllowList>(
        api::handlers::AllowList{*util::parse_ip("127.0.0.1")});
    // The extra listeners are bound first, so that they all take connections once LISTEN
    // does; each runs its accept loop on a thread of its own, as main's thread does for LISTEN.
    std::vector<std::jthread> accept_threads;
    for (const Listener& listener : extra) {
        accept_threads.emplace_back([&runtime, allow,
                                     endpoint = endpoint_or_exit(runtime, listener),
                                     acceptor = bind_or_exit(runtime, listener.address)]() mutable {
            (void)http::serve(runtime.loops(), acceptor, endpoint.service_factory(allow),
                              endpoint.settings(allow));
            std::_Exit(1);
        });
    }
    api::Endpoint endpoint = endpoint_or_exit(runtime, Listener{*listen, std::nullopt});
    auto acceptor = bind_or_exit(runtime, *listen);
    (void)http::serve(runtime.loops(), acceptor,
                      with_uncached_route(endpoint.service_factory(allow)),
                      endpoint.settings(allow));
    std::_Exit(1);
}
