#include "scrape.hpp"

#include <charconv>
#include <chrono>
#include <vector>

#include "support.hpp"

namespace plumo::e2e {

Scrape get(uint16_t port, const std::string& path, Proto proto, const std::string& from) {
    std::vector<std::string> argv{"curl",        "-sS", "--max-time", "5",
                                  "--interface", from,  "-w",         "\n%{http_code}"};
    if (proto == Proto::h2c) argv.push_back("--http2-prior-knowledge");
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    plumo::testing::ProcessResult r =
        plumo::testing::run_process(argv, {}, std::chrono::seconds(10));
    Scrape out;
    out.curl_status = r.exit_status;
    size_t cut = r.out.rfind('\n');
    if (r.exit_status != 0 || cut == std::string::npos) return out;
    out.body = r.out.substr(0, cut);
    out.status = std::atoi(r.out.c_str() + cut + 1);
    return out;
}

Samples parse_samples(const std::string& exposition) {
    Samples samples;
    size_t pos = 0;
    while (pos < exposition.size()) {
        size_t end = exposition.find('\n', pos);
        if (end == std::string::npos) end = exposition.size();
        std::string line = exposition.substr(pos, end - pos);
        pos = end + 1;
        size_t space = line.rfind(' ');
        if (line.empty() || line[0] == '#' || space == std::string::npos) continue;
        double v = 0;
        const char* first = line.data() + space + 1;
        if (std::from_chars(first, line.data() + line.size(), v).ec == std::errc{}) {
            samples[line.substr(0, space)] = v;
        }
    }
    return samples;
}

std::string series(const std::string& name, const std::map<std::string, std::string>& labels) {
    std::string key = name + "{";
    for (const auto& [label, v] : labels) {
        if (key.back() != '{') key += ",";
        key += label + "=\"" + v + "\"";
    }
    return key + "}";
}

std::optional<double> value(const Samples& samples, const std::string& key) {
    auto it = samples.find(key);
    if (it == samples.end()) return std::nullopt;
    return it->second;
}

}  // namespace plumo::e2e
