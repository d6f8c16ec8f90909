#include "metrics/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "metrics/registry.hpp"

namespace plumo::metrics {
namespace {

// A family without labels: its single series.
Metric& single(std::string name, std::string help, MetricType type) {
    if (type == MetricType::counter)
        return CounterFamily(std::move(name), std::move(help), {}, process_registry()).with({});
    return GaugeFamily(std::move(name), std::move(help), {}, process_registry()).with({});
}

// Fields of /proc/self/stat after the command name, which may itself hold spaces and ')'.
struct Stat {
    unsigned long long utime = 0, stime = 0, starttime = 0, vsize = 0;
    long long rss_pages = 0, threads = 0;
};

bool read_stat(Stat& stat) {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // Field 3 (state) onwards; utime is field 14, stime 15, num_threads 20, starttime 22,
    // vsize 23, rss 24.
    for (int field = 3; field <= 24; ++field) {
        switch (field) {
            case 14:
                fields >> stat.utime;
                break;
            case 15:
                fields >> stat.stime;
                break;
            case 20:
                fields >> stat.threads;
                break;
            case 22:
                fields >> stat.starttime;
                break;
            case 23:
                fields >> stat.vsize;
                break;
            case 24:
                fields >> stat.rss_pages;
                break;
            default:
                fields >> skip;
        }
    }
    return static_cast<bool>(fields);
}

long long boot_time() {
    std::ifstream in("/proc/stat");
    std::string key;
    long long value = 0;
    while (in >> key) {
        if (key == "btime") {
            in >> value;
            return value;
        }
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

long long open_fds() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    long long count = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;  // the descriptor of the listing itself
}

void read_process_metrics() {
    Stat stat;
    if (!read_stat(stat)) return;
    long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) ticks = 100;
    long page = ::sysconf(_SC_PAGESIZE);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    static const long long boot = boot_time();

    static Metric& cpu =
        single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
               MetricType::counter);
    static Metric& fds =
        single("process_open_fds", "Number of open file descriptors.", MetricType::gauge);
    static Metric& max_fds =
        single("process_max_fds", "Maximum number of open file descriptors.", MetricType::gauge);
    static Metric& virtual_memory =
        single("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::gauge);
    static Metric& resident_memory = single("process_resident_memory_bytes",
                                            "Resident memory size in bytes.", MetricType::gauge);
    static Metric& start_time =
        single("process_start_time_seconds",
               "Start time of the process since unix epoch in seconds.", MetricType::gauge);
    static Metric& threads =
        single("process_threads", "Number of OS threads in the process.", MetricType::gauge);

    // Exact fractions: a lightly loaded service uses well under a second between scrapes.
    const double ticks_per_second = static_cast<double>(ticks);
    cpu.set(static_cast<double>(stat.utime + stat.stime) / ticks_per_second);
    fds.set(static_cast<double>(open_fds()));
    max_fds.set(static_cast<double>(limit.rlim_cur));
    virtual_memory.set(static_cast<double>(stat.vsize));
    resident_memory.set(static_cast<double>(stat.rss_pages * page));
    start_time.set(static_cast<double>(boot) +
                   static_cast<double>(stat.starttime) / ticks_per_second);
    threads.set(static_cast<double>(stat.threads));
}

}  // namespace

Registry& process_registry() {
    static Registry instance;
    return instance;
}

void update_process_metrics() {
    // Counting /proc/self/fd costs time in proportion to the open connections, so a burst of
    // scrapes while thousands of clients are connected would keep every worker busy reading
    // it. Readings younger than a second are kept; concurrent scrapes wait for one read.
    using Clock = std::chrono::steady_clock;
    static std::mutex mutex;
    static std::optional<Clock::time_point> read_at;
    std::lock_guard lock(mutex);
    Clock::time_point now = Clock::now();
    if (!read_at || now - *read_at >= std::chrono::seconds(1)) {
        read_process_metrics();
        read_at = now;
    }
}

}  // namespace plumo::metrics
