#pragma once

#include <string>

namespace plumo::util {

// The shortest decimal digits that read back as `value` (finite, non-zero magnitude):
// value = 0.<digits> x 10^(point), e.g. 12.5 -> {"125", 2}, 0.00125 -> {"125", -2}.
struct ShortestDigits {
    bool negative = false;
    std::string digits;
    int point = 0;
};

ShortestDigits shortest_digits(double value);

// The shortest round-trip digits laid out positionally, never in exponent form: 3, 12.5,
// 0.00000015, 123456789012345680000; NaN, +Inf and -Inf for the special values.
std::string format_positional(double value);

}  // namespace plumo::util
