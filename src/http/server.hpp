#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

#include "http/message.hpp"
#include "util/ip.hpp"
#include "util/result.hpp"

namespace plumo::http {

// A TCP listener on `address`: close-on-exec, address reuse switched on before binding,
// backlog 128. Returns the reason when it cannot be bound.
util::Result<boost::asio::ip::tcp::acceptor, std::string> bind_listener(
    boost::asio::io_context& io, const util::SocketAddr& address);

// The accept loop, run on the calling thread. Each accepted connection is served on its own
// strand of `io`, whose worker threads the caller runs, by the handler that `service_for`
// builds for its client; the first bytes decide between HTTP/2 prior knowledge and HTTP/1.1.
// Errors of one connection are skipped; after any other accept error accepting pauses for one
// second. Once a burst of connections is over, the memory they took is handed back to the
// system (BurstRelief). Returns only if the loop cannot go on, with the reason.
util::Result<void, std::string> serve(boost::asio::io_context& io,
                                      boost::asio::ip::tcp::acceptor& acceptor,
                                      ServiceFactory service_for);

}  // namespace plumo::http
