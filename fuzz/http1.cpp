// HTTP/1.1 connection input: request heads, bodies, pipelining, malformed requests.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "http/preface.hpp"
#include "http_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto exchange = plumo::fuzz::serve_fuzz_input({}, data, size);
    std::string_view sent(reinterpret_cast<const char*>(data), size);
    if (size > 0) sent.remove_prefix(1);
    if (plumo::http::detect_protocol(sent) == plumo::http::Protocol::http1 &&
        !exchange.output.empty()) {
        plumo::fuzz::check(exchange.output.starts_with("HTTP/1."), "answers are HTTP/1");
    }
    return 0;
}
