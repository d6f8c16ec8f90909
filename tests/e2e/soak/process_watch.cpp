#include "process_watch.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace plumo::e2e {

namespace fs = std::filesystem;

ProcessSample sample_process(pid_t pid) {
    ProcessSample sample;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc / "status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key, value;
        fields >> key >> value;
        if (key == "State:") sample.alive = value != "Z" && value != "X";
        if (key == "Threads:") sample.threads = std::stol(value);
        if (key == "VmRSS:") sample.rss_kib = std::stol(value);
    }
    std::error_code ec;
    for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
        ++sample.fds;
    }
    return sample;
}

std::optional<long> window(const std::vector<TimedSample>& samples, long from, long to,
                           const std::function<long(const TimedSample&)>& field, Pick pick) {
    std::optional<long> picked;
    for (const TimedSample& s : samples) {
        if (s.at_seconds < from || s.at_seconds >= to) continue;
        const long v = field(s);
        if (!picked || pick == Pick::last || (pick == Pick::min && v < *picked) ||
            (pick == Pick::max && v > *picked)) {
            picked = v;
        }
    }
    return picked;
}

}  // namespace plumo::e2e
