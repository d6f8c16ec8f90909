#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string_view>

#include "http/message.hpp"

namespace plumo::http {

// Serves HTTP/1.1 on `socket` until the peer closes, asks to close, times out or sends a
// request that cannot be parsed. The socket leaves its strand for the plain executor of its
// io_context: the session's handlers follow one another and need none. `first_bytes` were
// already read from it. The first request head must be complete by `head_deadline`. `hold` is
// kept to the end.
void serve_http1(boost::asio::ip::tcp::socket socket, std::string_view first_bytes, Service service,
                 std::shared_ptr<const void> hold,
                 std::chrono::steady_clock::time_point head_deadline);

}  // namespace plumo::http
