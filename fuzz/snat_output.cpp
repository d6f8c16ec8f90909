// A virtual router's static-NAT script output: "key rx_bytes tx_bytes" per line.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "check.hpp"
#include "pkg/router/static_nat.hpp"
#include "utf8_checks.hpp"
#include "util/text.hpp"

using namespace plumo;

namespace {

bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

std::string shortest(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    fuzz::check(ec == std::errc(), "to_chars fits");
    return std::string(buf, end);
}

// strtod reads a superset of the router syntax (hexadecimal, "nan(...)"); on what the
// parser accepts both must give the same double, overflow and underflow included.
void check_number(std::string_view field) {
    std::optional<double> parsed = pkg::router::parse_snat_number(field);
    if (!parsed) return;
    std::string text(field);
    char* end = nullptr;
    double expected = std::strtod(text.c_str(), &end);
    fuzz::check(end == text.c_str() + text.size(), "strtod reads an accepted number whole");
    fuzz::check(same(*parsed, expected), "the number rounds as strtod does");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string output = fuzz::checked_text(data, size);
    std::vector<std::string_view> lines = util::split_lines(output);
    for (std::string_view line : lines) {
        for (std::string_view field : util::split_whitespace(line)) check_number(field);
    }
    pkg::router::SnatReading reading = pkg::router::read_snat_output(output, "r-fuzz");
    const pkg::router::SNatMap& map = reading.table;
    fuzz::check(map.size() + reading.findings.size() <= lines.size(),
                "each line an entry, a warning or a bad line, at most");
    std::string again;
    for (const auto& [key, traffic] : map) {
        fuzz::check(util::split_whitespace(key).size() == 1, "a key is one field");
        fuzz::check(!key.starts_with("not found addr"), "warning lines give no entry");
        again += key + " " + shortest(traffic.rx_bytes) + " " + shortest(traffic.tx_bytes) + "\n";
    }
    pkg::router::SnatReading reread = pkg::router::read_snat_output(again, "r-fuzz");
    const pkg::router::SNatMap& reparsed = reread.table;
    fuzz::check(reread.findings.empty(), "reprinted entries are good lines");
    fuzz::check(reparsed.size() == map.size(), "entries reprint");
    for (const auto& [key, traffic] : map) {
        auto it = reparsed.find(key);
        fuzz::check(it != reparsed.end(), "every key reprints");
        fuzz::check(same(it->second.rx_bytes, traffic.rx_bytes), "rx_bytes round-trips");
        fuzz::check(same(it->second.tx_bytes, traffic.tx_bytes), "tx_bytes round-trips");
    }
    return 0;
}
