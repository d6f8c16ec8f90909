#include "http/client_hello.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plumo::http {
namespace {

using Bytes = std::vector<unsigned char>;
using Kind = HelloExtent::Kind;

Bytes record(unsigned char type, const Bytes& payload) {
    Bytes out = {type, 0x03, 0x01, static_cast<unsigned char>(payload.size() >> 8),
                 static_cast<unsigned char>(payload.size() & 0xff)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A handshake message of `type` whose header announces `length` bytes, with `present` of them.
Bytes message(unsigned char type, size_t length, size_t present) {
    Bytes out = {type, static_cast<unsigned char>(length >> 16),
                 static_cast<unsigned char>((length >> 8) & 0xff),
                 static_cast<unsigned char>(length & 0xff)};
    out.resize(4 + present, 0x42);
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes prefix(Bytes bytes, size_t n) {
    bytes.resize(n);
    return bytes;
}

TEST(ClientHelloExtent, TellsWhenTheWholeHelloIsIn) {
    const Bytes hello = record(0x16, message(0x01, 300, 300));  // 309 bytes
    // The hello split over two records, its own header split over the first two bytes' records.
    const Bytes message_bytes = message(0x01, 300, 300);
    const Bytes split = join({record(0x16, Bytes(message_bytes.begin(), message_bytes.begin() + 2)),
                              record(0x16, Bytes(message_bytes.begin() + 2, message_bytes.end()))});
    struct Case {
        const char* what;
        Bytes peeked;
        size_t most;
        Kind kind;
        size_t bytes;
    };
    const std::vector<Case> cases = {
        {"nothing yet", {}, 20480, Kind::incomplete, 1},
        {"a clear-text request", {'G', 'E', 'T', ' ', '/'}, 20480, Kind::not_tls, 0},
        {"part of the record header", {0x16, 0x03}, 20480, Kind::incomplete, 5},
        {"the record header", prefix(hello, 5), 20480, Kind::incomplete, 309},
        {"half the record", prefix(hello, 150), 20480, Kind::incomplete, 309},
        {"the whole hello", hello, 20480, Kind::complete, 309},
        {"the whole hello and more", join({hello, {0x14, 0x03}}), 20480, Kind::complete, 309},
        {"the first of two records", prefix(split, 7), 20480, Kind::incomplete, 12},
        {"the second record's header", prefix(split, 12), 20480, Kind::incomplete, 12 + 302},
        {"both records", split, 20480, Kind::complete, split.size()},
        {"a hello longer than its record, the next record to come",
         record(0x16, message(0x01, 300, 100)), 20480, Kind::incomplete, 109 + 5},
        // What is no hello goes to the handshake, which answers it.
        {"another handshake message", record(0x16, message(0x02, 10, 10)), 20480, Kind::complete,
         19},
        {"a record of length 0", record(0x16, {}), 20480, Kind::complete, 5},
        {"a record longer than TLS allows",
         {0x16, 0x03, 0x01, 0xff, 0xff},
         20480,
         Kind::complete,
         5},
        {"a record of another type after the first",
         join({record(0x16, message(0x01, 300, 100)), record(0x17, {1, 2, 3})}), 20480,
         Kind::complete, 109},
        {"a hello larger than may be looked at", prefix(hello, 5), 100, Kind::complete, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HelloExtent extent = client_hello_extent(c.peeked, c.most);
        EXPECT_EQ(extent.kind, c.kind);
        if (c.kind != Kind::not_tls) {
            EXPECT_EQ(extent.bytes, c.bytes);
        }
    }
}

}  // namespace
}  // namespace plumo::http
