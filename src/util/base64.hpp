#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plumo::util {

// The bytes that `text` encodes in the standard base64 alphabet ("A-Za-z0-9+/"), padded with
// '=' to a multiple of four characters. Nothing when any other character appears, the length
// is not a multiple of four, or '=' stands anywhere but in the last two places.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace plumo::util
