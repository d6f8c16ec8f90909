// The service's HTTP side over a filled registry: the same runtime, transport (plumo::http::serve)
// and handlers as the service, after one real collection pass. Beside them, for comparison in
// the same process, GET /metrics-uncached answers as the service did before the page was kept:
// every scrape encodes the whole page into a buffer of its own.
//
//   bench_server LISTEN [LIBVIRT_URI HELPER AMQP_PORT SSH_PORT]
//
// Run from a deploy tree's bin/ (log and pages are relative to it). Prints its resident set
// before and after the pass, then serves 127.0.0.1 until it is killed.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "allocator.hpp"
#include "api/handlers/handlers.hpp"
#include "collector/libvirt/spawn.hpp"
#include "driver.hpp"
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
        return [service = service_for(client)](http::Request request) {
            if (request.target == "/metrics-uncached") return uncached_page();
            return service(std::move(request));
        };
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 6) {
        std::fprintf(stderr,
                     "usage: bench_server LISTEN [LIBVIRT_URI HELPER AMQP_PORT SSH_PORT]\n");
        return 2;
    }
    tune_allocator();  // as the service does at start-up
    ::signal(SIGPIPE, SIG_IGN);
    auto listen = util::parse_socket_addr(argv[1]);
    if (!listen) return 2;
    bench::setup_logging_or_exit();

    Runtime runtime;
    std::printf("rss_idle_kib %llu\n", static_cast<unsigned long long>(bench::rss_kib()));
    std::printf("heap_idle_kib %llu\n", static_cast<unsigned long long>(bench::heap_in_use_kib()));
    if (argc == 6) {
        fill(argv[2], argv[3], static_cast<uint16_t>(std::atoi(argv[4])),
             static_cast<uint16_t>(std::atoi(argv[5])));
        std::printf("rss_filled_kib %llu\n", static_cast<unsigned long long>(bench::rss_kib()));
        std::printf("heap_filled_kib %llu\n",
                    static_cast<unsigned long long>(bench::heap_in_use_kib()));
    }
    std::fflush(stdout);

    auto bound = http::bind_listener(runtime.io(), *listen);
    if (!bound) {
        std::fprintf(stderr, "cannot bind: %s\n", bound.error().c_str());
        std::_Exit(1);
    }
    auto allow = std::make_shared<const api::handlers::AllowList>(
        api::handlers::AllowList{*util::parse_ip("127.0.0.1")});
    (void)http::serve(runtime.io(), *bound,
                      with_uncached_route(api::handlers::service_factory(std::move(allow))));
    std::_Exit(1);
}
