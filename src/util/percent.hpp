#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plumo::util {

// Replaces every "%XX" (two hex digits, either case) by the byte it names and keeps every
// other character as it is. Nothing when a '%' is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace plumo::util
