#include "util/utf8.hpp"

namespace plumo::util {
namespace {

// Length of the valid sequence at `i`, or the length of the maximal invalid prefix as a
// negative number (never 0), or 0 when the input ends inside an otherwise valid prefix.
int sequence_at(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    int len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char b = byte(i + k);
        unsigned char min = k == 1 ? lo : 0x80;
        unsigned char max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) return -k;
    }
    return len;
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        int n = sequence_at(bytes, i);
        if (n > 0) {
            i += static_cast<size_t>(n);
        } else if (n == 0) {
            return Utf8Error{i, std::nullopt};
        } else {
            return Utf8Error{i, static_cast<size_t>(-n)};
        }
    }
    return std::nullopt;
}

std::string describe(const Utf8Error& error) {
    if (error.error_len) {
        return "invalid utf-8 sequence of " + std::to_string(*error.error_len) +
               " bytes from index " + std::to_string(error.valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        int n = sequence_at(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<size_t>(n)));
            i += static_cast<size_t>(n);
            continue;
        }
        out += "\xEF\xBF\xBD";
        i = n == 0 ? bytes.size() : i + static_cast<size_t>(-n);
    }
    return out;
}

}  // namespace plumo::util
