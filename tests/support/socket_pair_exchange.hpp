#pragma once

// Header only and free of GoogleTest: the fuzz harness includes it as well.
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "http/connection.hpp"

namespace plumo::testing {

// What the service gave back on one connection.
struct PairExchange {
    std::string output;    // everything it wrote
    bool closed = false;   // it closed its end
    bool settled = false;  // `io` ran out of work: nothing of the connection is left running
};

namespace detail {

// Reads from the client end until the service closes, keeping what arrives.
inline void read_until_closed(boost::asio::local::stream_protocol::socket& client,
                              std::array<char, 65536>& buffer, PairExchange& exchange) {
    client.async_read_some(boost::asio::buffer(buffer),
                           [&](boost::system::error_code ec, size_t n) {
                               exchange.output.append(buffer.data(), n);
                               if (ec) {
                                   exchange.closed = true;
                                   return;
                               }
                               read_until_closed(client, buffer, exchange);
                           });
}

}  // namespace detail

// Serves one connection exactly as the listener does (protocol detection, then the HTTP/1.1
// or HTTP/2 session) on `io`, with the client's end of a socket pair in this process. The
// client writes `pieces` in turn, each once the service has taken in and answered the one
// before, then half-closes and reads until the service closes; all within `limit`. Throws
// std::system_error when no socket pair can be made.
inline PairExchange exchange_over_socket_pair(boost::asio::io_context& io,
                                              std::span<const std::string_view> pieces,
                                              http::Service service,
                                              std::chrono::steady_clock::duration limit) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    http::Socket server(io);
    server.assign(boost::asio::ip::tcp::v4(), fds[0]);
    boost::asio::local::stream_protocol::socket client(io, boost::asio::local::stream_protocol(),
                                                       fds[1]);
    http::serve_connection(std::move(server), std::move(service));

    PairExchange exchange;
    std::array<char, 65536> buffer;
    detail::read_until_closed(client, buffer, exchange);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
    for (std::string_view piece : pieces) {
        if (exchange.closed) break;
        bool written = false;
        boost::asio::async_write(client, boost::asio::buffer(piece),
                                 [&](boost::system::error_code, size_t) { written = true; });
        while (!written && !exchange.closed && in_time()) {
            io.run_one_for(std::chrono::milliseconds(100));
        }
        // Let the service take the piece in and answer it before the next one arrives.
        while (in_time() && io.poll() > 0) {
        }
    }
    boost::system::error_code ignored;
    client.shutdown(boost::asio::socket_base::shutdown_send, ignored);
    while (!io.stopped() && in_time()) io.run_one_for(std::chrono::milliseconds(100));
    exchange.settled = io.stopped();
    return exchange;
}

}  // namespace plumo::testing
