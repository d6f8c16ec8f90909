#include "footprint.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace plumo::testing {
namespace {

size_t count_entries(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
    }
    return n;
}

}  // namespace

std::string Footprint::text() const {
    std::ostringstream out;
    out << "VmRSS " << rss_kib << " KiB, " << descriptors << " descriptors, " << threads
        << " threads";
    return out.str();
}

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // After the command name, which may hold spaces, in parentheses: the state is field 3,
    // utime and stime are fields 14 and 15.
    std::istringstream fields(text.substr(std::min(text.rfind(')') + 1, text.size())));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Footprint footprint(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    Footprint f;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) f.rss_kib = std::stoul(line.substr(6));
    }
    f.descriptors = count_entries(proc + "/fd");
    f.threads = count_entries(proc + "/task");
    return f;
}

size_t raise_descriptor_limit(size_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t target = std::min<rlim_t>(limit.rlim_max, wanted);
    if (limit.rlim_cur < target) {
        limit.rlim_cur = target;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

}  // namespace plumo::testing
