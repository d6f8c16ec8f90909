// HTTP/2 connection input after the client preface: frames, HPACK, flow control, streams.
#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "http/preface.hpp"
#include "http_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto exchange = plumo::fuzz::serve_fuzz_input(plumo::http::CLIENT_PREFACE, data, size);
    // The server's preface is a SETTINGS frame on stream 0.
    plumo::fuzz::check(exchange.output.size() >= 9 && exchange.output[3] == 0x04,
                       "the session opens with SETTINGS");
    return 0;
}
