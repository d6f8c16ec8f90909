#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace plumo::e2e {

enum class Proto { http1, h2c };

struct Scrape {
    int curl_status = -1;  // 0 when a response came back
    int status = 0;
    std::string body;
};

// GET `path` with curl, one URL per call (curl 7.88 cannot reuse an h2c prior-knowledge
// connection), from the local address `from`.
Scrape get(uint16_t port, const std::string& path, Proto proto,
           const std::string& from = "127.0.0.1");

// The sample lines of an exposition: "name{labels}" exactly as printed, to its value.
using Samples = std::map<std::string, double>;
Samples parse_samples(const std::string& exposition);

// The key of one series as the service prints it: labels sorted by name.
std::string series(const std::string& name, const std::map<std::string, std::string>& labels);

std::optional<double> value(const Samples& samples, const std::string& key);

}  // namespace plumo::e2e
