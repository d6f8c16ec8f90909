#include <zlib.h>

#include <array>

#include "support.hpp"

namespace plumo::testing {

std::optional<std::string> gunzip(std::string_view member) {
    z_stream z{};
    // 16 + MAX_WBITS: a gzip wrapper and nothing else.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
    z.avail_in = static_cast<uInt>(member.size());
    std::string text;
    std::array<char, 65536> buffer;
    int rv = Z_OK;
    while (rv == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = static_cast<uInt>(buffer.size());
        rv = inflate(&z, Z_NO_FLUSH);
        text.append(buffer.data(), buffer.size() - z.avail_out);
        if (rv == Z_BUF_ERROR && z.avail_in == 0) break;  // the input ended early
    }
    bool whole = rv == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return text;
}

}  // namespace plumo::testing
