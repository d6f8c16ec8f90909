#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace plumo::http::tls {

// The protocol a TLS server agrees to from the names a client offers by ALPN (in the wire
// form: each name after a length byte): "h2" when offered and HTTP/2 is on, else "http/1.1"
// when offered, else none, and the connection goes on without ALPN (HTTP/1.1). The name
// returned points into `offered`. A malformed list is read up to where it breaks.
std::optional<std::span<const unsigned char>> choose_alpn(std::span<const unsigned char> offered,
                                                          bool http2) noexcept;

}  // namespace plumo::http::tls
