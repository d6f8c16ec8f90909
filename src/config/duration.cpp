#include "config/duration.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace plumo::config {
namespace {

constexpr uint64_t NS = 1;
constexpr uint64_t US = 1000 * NS;
constexpr uint64_t MS = 1000 * US;
constexpr uint64_t S = 1000 * MS;
constexpr uint64_t MIN = 60 * S;
constexpr uint64_t H = 60 * MIN;

// Longest first where one unit begins another ("ms" before "m").
constexpr std::array<std::pair<std::string_view, uint64_t>, 8> UNITS = {{
    {"ns", NS},
    {"us", US},
    {"\u00b5s", US},  // MICRO SIGN
    {"\u03bcs", US},  // GREEK SMALL LETTER MU
    {"ms", MS},
    {"s", S},
    {"m", MIN},
    {"h", H},
}};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text == "0") return std::chrono::nanoseconds(0);
    if (text.empty()) return std::nullopt;
    // The magnitude may reach 2^63 for the most negative duration.
    constexpr uint64_t LIMIT = uint64_t{1} << 63;
    uint64_t total = 0;
    while (!text.empty()) {
        uint64_t whole = 0;
        size_t i = 0;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            if (whole > (LIMIT - 9) / 10) return std::nullopt;
            whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
        }
        bool has_whole = i > 0;
        long double fraction = 0;
        bool has_fraction = false;
        if (i < text.size() && text[i] == '.') {
            long double scale = 1;
            for (++i; i < text.size() && is_digit(text[i]); ++i) {
                scale /= 10;
                fraction += static_cast<long double>(text[i] - '0') * scale;
                has_fraction = true;
            }
        }
        if (!has_whole && !has_fraction) return std::nullopt;
        text.remove_prefix(i);
        std::optional<uint64_t> unit;
        for (const auto& [name, size] : UNITS) {
            if (text.starts_with(name)) {
                unit = size;
                text.remove_prefix(name.size());
                break;
            }
        }
        if (!unit) return std::nullopt;
        if (whole > LIMIT / *unit) return std::nullopt;
        uint64_t part = whole * *unit + static_cast<uint64_t>(fraction * *unit);
        if (part > LIMIT - total) return std::nullopt;
        total += part;
    }
    if (!negative && total == LIMIT) return std::nullopt;
    int64_t signed_total = negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
    return std::chrono::nanoseconds(signed_total);
}

}  // namespace plumo::config
