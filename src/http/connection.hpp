#pragma once

#include <functional>
#include <memory>

#include "http/connection_table.hpp"
#include "http/limits.hpp"
#include "http/message.hpp"
#include "http/stream.hpp"

namespace plumo::http {

// How every connection of a listener is served.
struct ConnectionSettings {
    // The context each TLS connection is accepted with, as it stands when the connection
    // arrives (certificates are replaced on disk); empty: the listener speaks clear text.
    std::function<std::shared_ptr<TlsContext>()> tls_context;
    // HTTP/2 beside HTTP/1.1: chosen by ALPN "h2" under TLS, by the client preface in clear text.
    bool http2 = true;
    // When set, asked once for each clear-text connection in place of `http2` (the endpoint's
    // configuration may change while it serves; under TLS the context's ALPN decides).
    std::function<bool()> http2_now;
    Timeouts timeouts;
};

// Serves one accepted connection on its socket's loop: in clear text, reads until the first
// bytes decide between HTTP/2 prior knowledge and HTTP/1.1; under TLS, waits until the
// client's whole hello is in, completes the handshake within the handshake deadline and lets
// ALPN decide (HTTP/1.1 without it). Returns at once. `slot` is the connection's place in its
// listener's table (released when the connection's last handler ends), `handshake` its place
// among the listener's TLS handshakes under way (released when the handshake is over); none
// where nothing counts them.
void serve_connection(Socket socket, Service service, const ConnectionSettings& settings = {},
                      std::shared_ptr<ConnectionSlot> slot = nullptr,
                      std::shared_ptr<ConnectionSlot> handshake = nullptr);

}  // namespace plumo::http
