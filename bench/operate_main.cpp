// Measurements of the operate section (scripts/bench.sh operate) that need a program of their
// own, run on the benchmark's real libvirtd:
//
//   bench_operate calls LIBVIRTD_PID REPS LABEL=COMMAND...
//       REPS calls of each command line through the service's command runner (bash -c, as the
//       pass starts the host helper), the commands taking turns in rounds of ten. Prints
//       "call LABEL CHILDREN_MS LIBVIRTD_MS WALL_MS FAILED": per call, the CPU of the reaped
//       children (bash and what it ran), libvirtd's CPU and the wall time, and how many calls
//       failed (a helper that cannot answer costs what it costs all the same).
//   bench_operate stats URI LIBVIRTD_PID REPS
//       The floor of reading every tenant NIC's counters: on one connection, one bulk
//       virConnectGetAllDomainStats call (the interface group), and one
//       virDomainInterfaceStats call per NIC; and as a fresh pass does it, a new
//       connection, the inventory, one call per NIC and the close. Prints "stats KIND NICS
//       SELF_MS LIBVIRTD_MS WALL_MS" per repetition of each kind (medians are the report's).
//
// CPU of libvirtd is the run time of its threads (/proc/PID/task/*/schedstat, in ns), which a
// few milliseconds need: its clock ticks are 10 ms.
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/shell/command.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

double libvirtd_ms(const std::string& pid) {
    double ns = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        double run = 0;
        if (in >> run) ns += run;
    }
    return ns / 1e6;
}

double rusage_ms(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "bench_operate: %s\n", what.c_str());
    return 1;
}

int calls(const std::string& libvirtd, long reps, const std::vector<std::string>& commands) {
    struct Side {
        std::string label, command;
        double children = 0, libvirtd = 0, wall = 0;
        long failed = 0;
    };
    std::vector<Side> sides;
    for (const std::string& labelled : commands) {
        const size_t eq = labelled.find('=');
        if (eq == std::string::npos) return fail("not LABEL=COMMAND: " + labelled);
        sides.push_back({labelled.substr(0, eq), labelled.substr(eq + 1)});
    }
    for (Side& s : sides) {  // one call each first: caches, the daemon's first answers
        (void)plumo::pkg::shell::run_command(s.command);
    }
    constexpr long ROUND = 10;
    for (long done = 0; done < reps; done += ROUND) {
        for (Side& s : sides) {
            const double c0 = rusage_ms(RUSAGE_CHILDREN), l0 = libvirtd_ms(libvirtd);
            const auto t0 = Clock::now();
            for (long i = 0; i < ROUND; ++i) {
                if (!plumo::pkg::shell::run_command(s.command).ok()) ++s.failed;
            }
            s.wall += ms_since(t0);
            s.libvirtd += libvirtd_ms(libvirtd) - l0;
            s.children += rusage_ms(RUSAGE_CHILDREN) - c0;
        }
    }
    const double n = static_cast<double>((reps + ROUND - 1) / ROUND * ROUND);
    for (const Side& s : sides) {
        std::printf("call %s %.3f %.3f %.3f %ld\n", s.label.c_str(), s.children / n, s.libvirtd / n,
                    s.wall / n, s.failed);
    }
    return 0;
}

// The tenant domains' NIC devices, as the bulk call names them.
struct Nic {
    virDomainPtr domain;
    std::string device;
};

class Stats {
  public:
    Stats(const std::string& uri, std::string libvirtd) : libvirtd_(std::move(libvirtd)) {
        conn_ = virConnectOpen(uri.c_str());
    }
    ~Stats() {
        release();
        if (conn_) virConnectClose(conn_);
    }
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;
    bool ok() const { return conn_ != nullptr; }

    // One bulk call; its NICs kept for the per-NIC calls.
    size_t bulk() {
        release();
        virDomainStatsRecordPtr* records = nullptr;
        const int n = virConnectGetAllDomainStats(conn_, VIR_DOMAIN_STATS_INTERFACE, &records,
                                                  VIR_CONNECT_GET_ALL_DOMAINS_STATS_ACTIVE);
        for (int i = 0; i < n; ++i) {
            const char* name = virDomainGetName(records[i]->dom);
            if (!name || std::string_view(name).substr(0, 2) != "i-") continue;
            for (int p = 0; p < records[i]->nparams; ++p) {
                const virTypedParameter& t = records[i]->params[p];
                const std::string_view field = t.field;
                if (field.starts_with("net.") && field.ends_with(".name") &&
                    t.type == VIR_TYPED_PARAM_STRING) {
                    virDomainRef(records[i]->dom);
                    nics_.push_back({records[i]->dom, t.value.s});
                }
            }
        }
        if (records) virDomainStatsRecordListFree(records);
        return nics_.size();
    }

    size_t per_nic() {
        size_t read = 0;
        for (const Nic& nic : nics_) {
            virDomainInterfaceStatsStruct s;
            if (virDomainInterfaceStats(nic.domain, nic.device.c_str(), &s, sizeof s) == 0) ++read;
        }
        return read;
    }

    // What a fresh pass asks of libvirt: its own connection, the inventory, one
    // call per tenant NIC (named as the bulk call named them), the close.
    size_t fresh(const std::string& uri) {
        virConnectPtr c = virConnectOpen(uri.c_str());
        if (!c) return 0;
        virDomainPtr* domains = nullptr;
        const int n = virConnectListAllDomains(c, &domains, 0);
        size_t read = 0;
        for (int i = 0; i < n; ++i) {
            const char* name = virDomainGetName(domains[i]);
            for (const Nic& nic : nics_) {
                if (name && std::string_view(name) == virDomainGetName(nic.domain)) {
                    virDomainInterfaceStatsStruct s;
                    if (virDomainInterfaceStats(domains[i], nic.device.c_str(), &s, sizeof s) ==
                        0) {
                        ++read;
                    }
                }
            }
            virDomainFree(domains[i]);
        }
        std::free(domains);
        virConnectClose(c);
        return read;
    }

    template <typename F>
    void measure(const char* kind, F&& f) {
        const double s0 = rusage_ms(RUSAGE_SELF), l0 = libvirtd_ms(libvirtd_);
        const auto t0 = Clock::now();
        const size_t nics = f();
        const double wall = ms_since(t0);
        std::printf("stats %s %zu %.3f %.3f %.3f\n", kind, nics, rusage_ms(RUSAGE_SELF) - s0,
                    libvirtd_ms(libvirtd_) - l0, wall);
    }

  private:
    void release() {
        for (const Nic& nic : nics_) virDomainFree(nic.domain);
        nics_.clear();
    }

    std::string libvirtd_;
    virConnectPtr conn_ = nullptr;
    std::vector<Nic> nics_;
};

void keep_quiet(void*, virErrorPtr) {}

int stats(const std::string& uri, const std::string& libvirtd, long reps) {
    virSetErrorFunc(nullptr, keep_quiet);
    Stats s(uri, libvirtd);
    if (!s.ok()) return fail("cannot connect to " + uri);
    if (s.bulk() == 0) return fail("no tenant NIC at " + uri);
    for (long r = 0; r < reps; ++r) {
        s.measure("bulk", [&] { return s.bulk(); });
        s.measure("per_nic", [&] { return s.per_nic(); });
        s.measure("fresh", [&] { return s.fresh(uri); });
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 4 && args[0] == "calls") {
        return calls(args[1], std::atol(args[2].c_str()), {args.begin() + 3, args.end()});
    }
    if (args.size() == 4 && args[0] == "stats") {
        return stats(args[1], args[2], std::atol(args[3].c_str()));
    }
    std::fputs(
        "usage: bench_operate calls LIBVIRTD_PID REPS LABEL=COMMAND...\n"
        "       bench_operate stats URI LIBVIRTD_PID REPS\n",
        stderr);
    return 2;
}
