#include <gtest/gtest.h>

#include <string>

#include "http/preface.hpp"

namespace plumo::http {
namespace {

// Feeds the bytes one at a time, as a slow client would, and returns the first decision.
Protocol decide_byte_by_byte(std::string_view bytes, size_t& used) {
    for (used = 0; used <= bytes.size(); ++used) {
        Protocol p = detect_protocol(bytes.substr(0, used));
        if (p != Protocol::undecided) return p;
    }
    return Protocol::undecided;
}

TEST(DetectProtocol, ThePrefaceInAnyPiecesIsHttp2) {
    std::string stream = std::string(CLIENT_PREFACE) + "\x00\x00\x12\x04";
    size_t used = 0;
    EXPECT_EQ(decide_byte_by_byte(stream, used), Protocol::http2);
    EXPECT_EQ(used, CLIENT_PREFACE.size());
    for (size_t split = 0; split < CLIENT_PREFACE.size(); ++split) {
        EXPECT_EQ(detect_protocol(CLIENT_PREFACE.substr(0, split)), Protocol::undecided);
    }
    EXPECT_EQ(detect_protocol(stream), Protocol::http2);
}

TEST(DetectProtocol, TheFirstDifferingByteDecidesHttp1) {
    size_t used = 0;
    EXPECT_EQ(decide_byte_by_byte("GET / HTTP/1.1\r\n\r\n", used), Protocol::http1);
    EXPECT_EQ(used, 1u);
    // A method that shares the preface's first bytes stays undecided until it differs.
    EXPECT_EQ(decide_byte_by_byte("PRI / HTTP/1.1\r\n\r\n", used), Protocol::http1);
    EXPECT_EQ(used, 5u);
    // The HTTP/1 form of the preface line without the "SM" part is still HTTP/1.
    EXPECT_EQ(detect_protocol("PRI * HTTP/2.0\r\n\r\nXM\r\n\r\n"), Protocol::http1);
    EXPECT_EQ(detect_protocol(""), Protocol::undecided);
}

}  // namespace
}  // namespace plumo::http
