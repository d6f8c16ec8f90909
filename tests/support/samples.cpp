#include "samples.hpp"

#include <charconv>

namespace plumo::testing {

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

}  // namespace plumo::testing
