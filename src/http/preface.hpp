#pragma once

#include <string_view>

namespace plumo::http {

// The HTTP/2 client connection preface that opens a prior-knowledge connection.
inline constexpr std::string_view CLIENT_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Protocol { undecided, http1, http2 };

// Decides from the first bytes of a connection: HTTP/2 once they start with the whole
// preface, HTTP/1.1 as soon as one byte differs from it, undecided while they are a proper
// prefix of it (the preface may arrive split, an HTTP/1.1 request byte by byte).
constexpr Protocol detect_protocol(std::string_view first_bytes) {
    size_t n =
        first_bytes.size() < CLIENT_PREFACE.size() ? first_bytes.size() : CLIENT_PREFACE.size();
    if (first_bytes.substr(0, n) != CLIENT_PREFACE.substr(0, n)) return Protocol::http1;
    return n == CLIENT_PREFACE.size() ? Protocol::http2 : Protocol::undecided;
}

}  // namespace plumo::http
