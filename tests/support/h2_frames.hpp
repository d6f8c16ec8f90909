#pragma once

// HTTP/2 frames by hand, for what no client library sends: header only, no GoogleTest.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plumo::testing::h2 {

inline constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr uint8_t DATA = 0x0, HEADERS = 0x1, RST_STREAM = 0x3, SETTINGS = 0x4, PING = 0x6,
                         GOAWAY = 0x7;
inline constexpr uint8_t END_STREAM = 0x1, END_HEADERS = 0x4;

struct Frame {
    uint8_t type;
    uint8_t flags;
    uint32_t stream;
    std::string payload;
};

// Splits what an HTTP/2 server sent into frames (9-byte header, then the payload).
inline std::vector<Frame> frames(std::string_view bytes) {
    std::vector<Frame> out;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    while (bytes.size() >= 9) {
        size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
        if (bytes.size() < 9 + length) break;
        uint32_t stream = (byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
        out.push_back({byte(3), byte(4), stream, std::string(bytes.substr(9, length))});
        bytes.remove_prefix(9 + length);
    }
    return out;
}

inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    std::string out;
    const size_t n = payload.size();
    for (int shift : {16, 8, 0}) out += static_cast<char>(n >> shift & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    const uint32_t id = stream & 0x7fffffff;
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>(id >> shift & 0xff);
    out += payload;
    return out;
}

// SETTINGS with an initial stream window of `window` bytes (0: the server may send no DATA).
inline std::string settings_with_window(uint32_t window) {
    std::string payload("\x00\x04", 2);
    for (int shift : {24, 16, 8, 0}) payload += static_cast<char>(window >> shift & 0xff);
    return frame(SETTINGS, 0, 0, payload);
}

inline std::string ping() {
    return frame(PING, 0, 0, std::string(8, 'p'));
}

// A GET of `path` (shorter than 127 bytes) on `stream`: :method, :scheme and :authority from
// the static table or as short literals, :path as a literal.
inline std::string get(uint32_t stream, std::string_view path) {
    std::string block("\x82\x86\x41\x01h", 5);  // :method GET, :scheme http, :authority h
    block += '\x04';                            // :path, not indexed
    block += static_cast<char>(path.size());
    block += path;
    return frame(HEADERS, END_STREAM | END_HEADERS, stream, block);
}

}  // namespace plumo::testing::h2
