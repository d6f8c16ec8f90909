#include "http/client_hello.hpp"

#include <array>
#include <cstdint>

namespace plumo::http {
namespace {

constexpr unsigned char HANDSHAKE_RECORD = 0x16;
constexpr unsigned char CLIENT_HELLO = 0x01;
constexpr size_t RECORD_HEADER = 5;
constexpr size_t MESSAGE_HEADER = 4;
// The most a record may carry (2^14), with the room TLS allows for expansion; a longer length
// field is an error that the handshake reports.
constexpr size_t MAX_RECORD = 16384 + 2048;

}  // namespace

HelloExtent client_hello_extent(std::span<const unsigned char> peeked, size_t most) {
    using Kind = HelloExtent::Kind;
    if (peeked.empty()) return {Kind::incomplete, 1};
    if (peeked[0] != HANDSHAKE_RECORD) return {Kind::not_tls};
    // The hello may be split over several records; its own header (type and 24-bit length)
    // may be split too, so its first bytes are gathered as the records come.
    std::array<unsigned char, MESSAGE_HEADER> header{};
    size_t payload = 0;  // handshake bytes in the records so far
    size_t at = 0;
    for (;;) {
        size_t need = at + RECORD_HEADER;
        if (need > most) return {Kind::complete, at};
        if (peeked.size() < need) return {Kind::incomplete, need};
        if (peeked[at] != HANDSHAKE_RECORD) return {Kind::complete, at};
        size_t length = (size_t{peeked[at + 3]} << 8) | peeked[at + 4];
        if (length == 0 || length > MAX_RECORD) return {Kind::complete, need};
        need += length;
        if (need > most) return {Kind::complete, at};
        if (peeked.size() < need) return {Kind::incomplete, need};
        for (size_t i = 0; i < length && payload + i < MESSAGE_HEADER; ++i) {
            header[payload + i] = peeked[at + RECORD_HEADER + i];
        }
        payload += length;
        at = need;
        if (payload < MESSAGE_HEADER) continue;
        if (header[0] != CLIENT_HELLO) return {Kind::complete, at};
        size_t hello = MESSAGE_HEADER +
                       ((size_t{header[1]} << 16) | (size_t{header[2]} << 8) | size_t{header[3]});
        if (payload >= hello) return {Kind::complete, at};
    }
}

}  // namespace plumo::http
