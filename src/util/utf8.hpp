#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plumo::util {

// Position and length of the first invalid UTF-8 sequence, if any (overlong forms,
// surrogates and code points above U+10FFFF are invalid).
struct Utf8Error {
    size_t valid_up_to;
    std::optional<size_t> error_len;  // absent: the input ends inside a sequence
};

std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) {
    return !find_utf8_error(bytes).has_value();
}

// Diagnostic text of a decoding failure, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3".
std::string describe(const Utf8Error& error);

// Decodes, replacing every maximal invalid sequence with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace plumo::util
