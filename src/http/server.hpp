#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "http/connection.hpp"
#include "http/limits.hpp"
#include "http/message.hpp"
#include "util/ip.hpp"
#include "util/result.hpp"

namespace plumo::http {

// A TCP listener on `address`: close-on-exec, address reuse switched on before binding,
// backlog 128. Returns the reason when it cannot be bound.
util::Result<boost::asio::ip::tcp::acceptor, std::string> bind_listener(
    boost::asio::io_context& io, const util::SocketAddr& address);

struct ServerSettings {
    // Clear text or TLS, HTTP/2 or not.
    ConnectionSettings connection;
    // Added to every response, after the handler's own.
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, asked once for each accepted connection in place of `headers` (the endpoint's
    // configuration may change while it serves); none or empty: nothing is added.
    std::function<std::shared_ptr<const std::vector<std::pair<std::string, std::string>>>()>
        headers_now;
    // Clients whose connections are shed last when the listener is full (the allow-list);
    // none: all alike.
    std::function<bool(const util::IpAddr&)> preferred;
    // TLS handshakes under way at once (see MAX_HANDSHAKES); tests lower it.
    size_t max_handshakes = MAX_HANDSHAKES;
};

// The accept loop, run on the calling thread. Each accepted connection is placed on one of
// `loops` (io_contexts that one thread each runs, see Runtime), the one with the fewest
// connections, and served there to its end by the handler that `service_for` builds for its
// client (see serve_connection). The open connections are bounded (see ConnectionTable,
// connection_bound): a full listener, or a full descriptor table, sheds the connection idle
// longest, clients that are not preferred first, so that a preferred client is served at once.
// Under TLS the handshakes under way are bounded the same way (max_handshakes). Errors of one
// connection are skipped; after any other accept error accepting pauses for one second. Once a
// burst of connections is over, the memory they took is handed back to the system
// (BurstRelief, on the first loop). Returns only if the loop cannot go on, with the reason.
util::Result<void, std::string> serve(std::span<boost::asio::io_context* const> loops,
                                      boost::asio::ip::tcp::acceptor& acceptor,
                                      ServiceFactory service_for,
                                      const ServerSettings& settings = {});
// The same on one loop.
util::Result<void, std::string> serve(boost::asio::io_context& io,
                                      boost::asio::ip::tcp::acceptor& acceptor,
                                      ServiceFactory service_for,
                                      const ServerSettings& settings = {});

}  // namespace plumo::http
