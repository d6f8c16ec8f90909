#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plumo::fuzz {

// What one connection gave back.
struct Exchange {
    std::string output;   // everything the service wrote
    size_t requests = 0;  // requests that reached the handler
};

// Serves one connection exactly as the listener does (protocol detection, then the HTTP/1.1
// or HTTP/2 session), with the client's bytes coming through a socket pair inside this
// process: `input` is written in pieces of `chunk` bytes, each taken in before the next,
// then the client half-closes and reads until the service closes. The handler answers "/big"
// with a body larger than the session's output cap, anything else with a short page.
// Checks that the connection ends promptly, its descriptor is released and the output is
// bounded by what was asked.
Exchange serve_one_connection(std::string_view input, size_t chunk);

// The fuzzer's input as a connection after `prefix`: its first byte picks the write size
// (0 = all at once).
Exchange serve_fuzz_input(std::string_view prefix, const uint8_t* data, size_t size);

}  // namespace plumo::fuzz
