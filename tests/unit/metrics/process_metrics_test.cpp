#include "metrics/process_metrics.hpp"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "metrics/registry.hpp"

namespace plumo::metrics {
namespace {

// utime + stime and starttime of this process in clock ticks, as the kernel reports them.
struct Ticks {
    unsigned long long cpu = 0, start = 0;
};

Ticks read_ticks() {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    Ticks ticks;
    unsigned long long utime = 0;
    for (int n = 3; n <= 22 && fields >> field; ++n) {
        if (n == 14) utime = std::stoull(field);
        if (n == 15) ticks.cpu = utime + std::stoull(field);
        if (n == 22) ticks.start = std::stoull(field);
    }
    return ticks;
}

double boot_time() {
    std::ifstream in("/proc/stat");
    for (std::string key; in >> key;) {
        if (key == "btime") {
            double value = 0;
            in >> value;
            return value;
        }
    }
    return 0;
}

double value_of(const std::string& name) {
    return process_registry().find(name, {}).value_or(-1);
}

double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A lightly loaded service uses a fraction of a second between two scrapes: the figures must
// move by the tick, not by whole seconds.
TEST(ProcessMetrics, CpuAndStartTimeMatchTheKernelToTheTick) {
    using namespace std::chrono_literals;
    auto started = std::chrono::steady_clock::now();
    // Some real work that does not end on a whole second, then past the age at which an
    // earlier reading is kept.
    for (double until = cpu_seconds() + 0.37; cpu_seconds() < until;) {
    }
    std::this_thread::sleep_until(started + 1100ms);

    const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
    Ticks before = read_ticks();
    update_process_metrics();
    Ticks after = read_ticks();

    double cpu = value_of("process_cpu_seconds_total");
    EXPECT_GE(cpu, static_cast<double>(before.cpu) / ticks_per_second);
    EXPECT_LE(cpu, static_cast<double>(after.cpu) / ticks_per_second);
    // The kernel's figure is truncated to whole ticks; whole seconds would read 0 here.
    EXPECT_GE(cpu, 0.37 - 2 / ticks_per_second);

    double start = value_of("process_start_time_seconds");
    EXPECT_DOUBLE_EQ(start, boot_time() + static_cast<double>(before.start) / ticks_per_second);
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(start, now);
    EXPECT_GT(start, now - 600);
}

}  // namespace
}  // namespace plumo::metrics
