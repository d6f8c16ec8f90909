// Collection passes over test-driver hosts of several sizes, each beside its floor: the same
// number of "bash -c" helper calls, with the same output, one after another, and nothing else.
// Between the two, the same calls through the service's command runner, and the pass's
// hypervisor work alone, so that the pass's own work and the runner's overhead can be told
// apart. Every pass is measured twice in a round: asking the helper and reading the routers
// one question at a time (a bound of 1), and side by side (the service's default bound); the
// floor too, once one call after another and once spread over that many threads.
//
//   bench_pass fixture VMS NICS ROUTERS PATH   writes a host with VMS tenant VMs of NICS NICs
//                                              each and ROUTERS virtual routers
//   bench_pass run HELPER AMQP_PORT SSH_PORT REPS VMS=PATH...
//   bench_pass blackholed HELPER AMQP_PORT REPS ROUTERS=PATH...
//
// `run` and `blackholed` are started from a deploy tree's bin/, with the port of the broker
// scripts/bench.sh starts. Every pass is a real spawn():
// libvirt test driver, helper calls, routers, gauges, and the document published to the
// broker (the pass is timed until the broker has it). `run` refuses the routers on SSH_PORT;
// `blackholed` drops their packets, so that each waits out the SSH connect time-out.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "blackholed_port.hpp"
#include "collector/libvirt/spawn.hpp"
#include "driver.hpp"
#include "host_fixture.hpp"
#include "naming.hpp"
#include "pkg/helper/host_helper.hpp"
#include "pkg/libvirt/hypervisor.hpp"
#include "pkg/shell/command.hpp"

extern char** environ;

namespace {

using namespace plumo;
using Clock = std::chrono::steady_clock;
using bench::router_name;
using bench::tenant_name;

constexpr size_t ROUTERS = 5;

// One helper call as cheaply as it can be made: bash -c, stdout through a pipe, read to end.
void floor_call(const std::string& command) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const char* argv[] = {"bash", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "bash", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buf[4096];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// The same calls on `threads` threads at once, each taking the next call as it comes free:
// what the host itself gives when helper calls overlap, with nothing of the pass around them.
void floor_side_by_side(const std::vector<std::string>& calls, size_t threads) {
    std::atomic<size_t> next = 0;
    std::vector<std::jthread> callers;
    for (size_t t = 0; t < threads; ++t) {
        callers.emplace_back([&] {
            for (size_t i; (i = next++) < calls.size();) floor_call(calls[i]);
        });
    }
}

// The hypervisor's share of a pass: open, inventory and every NIC's counters. With the test
// driver this work (parsing the host's XML, above all) runs inside our process; with a real
// daemon it is a few RPCs and the daemon does it.
void read_hypervisor(const std::string& uri, size_t nics) {
    namespace lv = pkg::libvirt;
    auto hypervisor = lv::Libvirt::open(uri);
    if (!hypervisor) std::exit(1);
    auto inventory = hypervisor->get_all_base_vm();
    if (!inventory) std::exit(1);
    // The test driver lists domains in no fixed order, so each VM's NICs are named from its
    // own name. A read that fails would time an error path instead of a read: it stops the run.
    for (const lv::UserVM& user : lv::user_vms(*inventory)) {
        auto id = bench::tenant_id_of(user.name());
        if (!id) {
            std::fprintf(stderr, "bench_pass: no tenant id in the VM name %s\n",
                         user.name().c_str());
            std::exit(1);
        }
        for (size_t n = 0; n < nics; ++n) {
            const std::string device = bench::device_name(*id, n);
            if (!user.vm().get_nic_traffic(device)) {
                std::fprintf(stderr, "bench_pass: reading %s of %s failed\n", device.c_str(),
                             user.name().c_str());
                std::exit(1);
            }
        }
    }
}

struct Sample {
    double wall_ms, self_ms, children_ms;
};

template <typename F>
Sample measure(F&& work) {
    bench::Cpu before = bench::cpu_now();
    auto start = Clock::now();
    work();
    std::chrono::duration<double, std::milli> wall = Clock::now() - start;
    bench::Cpu after = bench::cpu_now();
    return {wall.count(), (after.self - before.self) * 1e3,
            (after.children - before.children) * 1e3};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void report(const char* kind, size_t vms, const std::vector<Sample>& samples) {
    std::vector<double> wall, self, children;
    for (const auto& s : samples) {
        std::printf("raw %s %zu %.2f %.2f %.2f\n", kind, vms, s.wall_ms, s.self_ms, s.children_ms);
        wall.push_back(s.wall_ms);
        self.push_back(s.self_ms);
        children.push_back(s.children_ms);
    }
    std::printf("median %s %zu %.2f %.2f %.2f\n", kind, vms, median(wall), median(self),
                median(children));
}

using collector::libvirt::PassContext;
using collector::libvirt::PassSettings;

// The same settings asking one question at a time.
PassSettings one_at_a_time(PassSettings settings) {
    settings.concurrency = 1;
    return settings;
}

Sample measure_pass(const std::shared_ptr<pkg::amqp::AMQP>& publisher, const std::string& uri,
                    PassContext& context) {
    return measure([&] {
        collector::libvirt::spawn(publisher, uri, context);
        context.sender.wait_idle(std::chrono::seconds(60));
    });
}

int run(int argc, char** argv) {
    std::string helper = argv[2];
    auto publisher = bench::open_publisher_or_exit(static_cast<uint16_t>(std::atoi(argv[3])));
    const PassSettings settings =
        bench::pass_settings(helper, static_cast<uint16_t>(std::atoi(argv[4])));
    PassContext sequential{one_at_a_time(settings)};
    PassContext overlapped{settings};
    std::printf("concurrency %zu\n", overlapped.settings.concurrency);
    int reps = std::atoi(argv[5]);
    const char* nics_text = std::getenv("PLUMO_BENCH_NICS");
    size_t nics = nics_text ? std::stoul(nics_text) : 2;
    for (int i = 6; i < argc; ++i) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        size_t vms = std::stoul(arg.substr(0, eq));
        std::string uri = "test://" + arg.substr(eq + 1);
        std::vector<std::string> calls;
        for (size_t k = 0; k < ROUTERS; ++k) {
            calls.push_back(
                pkg::helper::helper_command(helper, "getLinkLocalAddr", router_name(k)));
        }
        for (size_t k = 0; k < vms; ++k) {
            calls.push_back(pkg::helper::helper_command(helper, "getNic", tenant_name(k)));
        }
        std::vector<Sample> passes, overlapped_passes, hypervisor, runners, floors,
            overlapped_floors;
        for (int r = 0; r < reps; ++r) {
            passes.push_back(measure_pass(publisher, uri, sequential));
            overlapped_passes.push_back(measure_pass(publisher, uri, overlapped));
            // Cheap beside the rest and the noisiest of the four: sampled three times a round.
            for (int i = 0; i < 3; ++i) {
                hypervisor.push_back(measure([&] { read_hypervisor(uri, nics); }));
            }
            runners.push_back(measure([&] {
                for (const auto& c : calls) pkg::shell::run_command(c);
            }));
            floors.push_back(measure([&] {
                for (const auto& c : calls) floor_call(c);
            }));
            overlapped_floors.push_back(
                measure([&] { floor_side_by_side(calls, overlapped.settings.concurrency); }));
        }
        report("pass", vms, passes);
        report("overlapped", vms, overlapped_passes);
        report("libvirt", vms, hypervisor);
        report("runner", vms, runners);
        report("floor", vms, floors);
        report("floor-overlapped", vms, overlapped_floors);
        std::fflush(stdout);
    }
    return 0;
}

// Passes over hosts whose routers all blackhole their SSH port, one question at a time and
// side by side; reported by the number of routers.
int blackholed(int argc, char** argv) {
    std::string helper = argv[2];
    auto publisher = bench::open_publisher_or_exit(static_cast<uint16_t>(std::atoi(argv[3])));
    plumo::testing::BlackholedPort port;
    const PassSettings settings = bench::pass_settings(helper, port.port());
    PassContext sequential{one_at_a_time(settings)};
    PassContext overlapped{settings};
    std::printf("concurrency %zu\nconnect_timeout_ms %lld\n", overlapped.settings.concurrency,
                static_cast<long long>(settings.routers.ssh.connect_timeout.count()));
    int reps = std::atoi(argv[4]);
    for (int i = 5; i < argc; ++i) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        size_t routers = std::stoul(arg.substr(0, eq));
        std::string uri = "test://" + arg.substr(eq + 1);
        std::vector<Sample> passes, overlapped_passes;
        for (int r = 0; r < reps; ++r) {
            passes.push_back(measure_pass(publisher, uri, sequential));
            overlapped_passes.push_back(measure_pass(publisher, uri, overlapped));
        }
        report("blackholed-pass", routers, passes);
        report("blackholed-overlapped", routers, overlapped_passes);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "fixture" && argc == 6) {
        const bool written = bench::write_host(bench::tenant_range(0, std::stoul(argv[2])),
                                               std::stoul(argv[3]), std::stoul(argv[4]), argv[5]);
        return written ? 0 : 1;
    }
    if (mode == "run" && argc >= 7) {
        bench::setup_logging_or_exit();
        return run(argc, argv);
    }
    if (mode == "blackholed" && argc >= 6) {
        bench::setup_logging_or_exit();
        return blackholed(argc, argv);
    }
    std::fprintf(stderr,
                 "usage: bench_pass fixture VMS NICS ROUTERS PATH\n"
                 "       bench_pass run HELPER AMQP_PORT SSH_PORT REPS VMS=PATH...\n"
                 "       bench_pass blackholed HELPER AMQP_PORT REPS ROUTERS=PATH...\n");
    return 2;
}
