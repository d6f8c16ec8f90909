#include "util/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace plumo::util {

ShortestDigits shortest_digits(double value) {
    ShortestDigits result;
    result.negative = std::signbit(value);
    char buf[64];
    // Without a precision, to_chars gives the shortest round-trip form: "d.ddde+XX".
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(end - buf));
    size_t e = text.find('e');
    for (char c : text.substr(0, e)) {
        if (c != '.') result.digits.push_back(c);
    }
    int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    while (result.digits.size() > 1 && result.digits.back() == '0') result.digits.pop_back();
    result.point = exponent + 1;
    return result;
}

std::string format_positional(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    ShortestDigits d = shortest_digits(value);
    std::string out = d.negative ? "-" : "";
    if (d.digits == "0") return out + "0";
    int n = static_cast<int>(d.digits.size());
    if (d.point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-d.point), '0');
        out += d.digits;
    } else if (d.point >= n) {
        out += d.digits;
        out.append(static_cast<size_t>(d.point - n), '0');
    } else {
        out += d.digits.substr(0, static_cast<size_t>(d.point));
        out += '.';
        out += d.digits.substr(static_cast<size_t>(d.point));
    }
    return out;
}

}  // namespace plumo::util
