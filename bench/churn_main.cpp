// Series churn: tenant VMs created and deleted pass after pass on a libvirt test-driver host
// whose file is rewritten before every pass, collected by the service's own passes, with the
// series of deleted VMs kept (FORGET_AFTER 0, the default) or let go after FORGET_AFTER passes.
//
//   bench_churn HELPER AMQP_PORT FORGET_AFTER
//
// Started from a deploy tree's bin/ (for its log), with the broker scripts/bench.sh starts. The
// host has no router and KEPT tenant VMs that live through the whole run; beside them, each
// pass finds STEP tenant VMs that the previous pass did not see and that the next will not
// see, until TOTAL of them have come and gone. Every tenant has NICS NICs. Every pass is a real
// spawn(): the stand-in helper, the counters, the gauges, and the document published. After
// the first pass, every SAMPLE passes and after the last, the page is fetched as a scrape
// fetches it (the kept page and its gzip form) and the process measured:
//   sample CREATED SERIES PAGE_BYTES GZIP_BYTES RSS_KIB HEAP_KIB
// CREATED counts the short-lived VMs created so far, SERIES the traffic series in the
// registry. At the end, the medians per pass of wall time and of this process's CPU, in ms:
//   passes N WALL_MS SELF_MS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "allocator.hpp"
#include "collector/libvirt/spawn.hpp"
#include "driver.hpp"
#include "host_fixture.hpp"
#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"

namespace {

using namespace plumo;
using Clock = std::chrono::steady_clock;

constexpr size_t KEPT = 20;
constexpr size_t STEP = 100;
constexpr size_t TOTAL = 10'000;
constexpr size_t NICS = 2;  // what bench/vm_helper lists by default
constexpr size_t SAMPLE = 10;
constexpr const char* HOST_FILE = "churn-host.xml";

size_t traffic_series() {
    size_t n = 0;
    metrics::registry().read([&](const auto& families) {
        for (const auto& family : families) {
            const std::string_view name = family->name;
            if (name.starts_with("plumo_bridge_traffic_") ||
                name.starts_with("plumo_snat_traffic_")) {
                n += family->series.size();
            }
        }
    });
    return n;
}

size_t bytes(std::span<const std::string_view> pieces) {
    size_t n = 0;
    for (std::string_view piece : pieces) n += piece.size();
    return n;
}

void sample(size_t created) {
    auto page = metrics::exposition().page();
    if (!page) {
        std::fprintf(stderr, "the page cannot be encoded: %s\n", page.error().c_str());
        std::exit(1);
    }
    std::printf("sample %zu %zu %zu %zu %llu %llu\n", created, traffic_series(),
                bytes((*page)->plain()), bytes((*page)->gzip()),
                static_cast<unsigned long long>(bench::rss_kib()),
                static_cast<unsigned long long>(bench::heap_in_use_kib()));
    std::fflush(stdout);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int churn(const std::string& helper, uint16_t broker_port, uint64_t forget_after) {
    auto publisher = bench::open_publisher_or_exit(broker_port);
    // No router: the SSH port is never used.
    collector::libvirt::PassSettings settings = bench::pass_settings(helper, 0);
    settings.options.forget_gone_after = forget_after;
    collector::libvirt::PassContext context{std::move(settings)};
    const std::string uri = "test://" + (std::filesystem::current_path() / HOST_FILE).string();
    std::printf("setup %zu %zu %zu %zu %llu\n", KEPT, STEP, TOTAL, NICS,
                static_cast<unsigned long long>(forget_after));
    std::vector<double> wall, self;
    const size_t passes = TOTAL / STEP;
    for (size_t p = 0; p < passes; ++p) {
        std::vector<size_t> tenants = bench::tenant_range(0, KEPT);
        for (size_t k : bench::tenant_range(KEPT + p * STEP, STEP)) tenants.push_back(k);
        if (!bench::write_host(tenants, NICS, 0, HOST_FILE)) {
            std::fprintf(stderr, "cannot write %s\n", HOST_FILE);
            return 1;
        }
        const bench::Cpu before = bench::cpu_now();
        const auto start = Clock::now();
        if (!collector::libvirt::spawn(publisher, uri, context)) {
            std::fprintf(stderr, "pass %zu did not reach the gauges (see the log)\n", p);
            return 1;
        }
        context.sender.wait_idle(std::chrono::seconds(60));
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        self.push_back((bench::cpu_now().self - before.self) * 1e3);
        if (p % SAMPLE == 0 || p + 1 == passes) sample((p + 1) * STEP);
    }
    std::printf("passes %zu %.2f %.2f\n", passes, median(wall), median(self));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_churn HELPER AMQP_PORT FORGET_AFTER\n");
        return 2;
    }
    tune_allocator();  // as the service does
    bench::setup_logging_or_exit();
    return churn(argv[1], static_cast<uint16_t>(std::atoi(argv[2])), std::stoull(argv[3]));
}
