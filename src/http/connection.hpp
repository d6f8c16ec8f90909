#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "http/message.hpp"

namespace plumo::http {

// Serves one accepted connection on the socket's executor, which must be a strand of its
// own: reads until the first bytes decide between HTTP/2 prior knowledge and HTTP/1.1 and
// hands them to that protocol's session. Returns at once. `hold` is released when the
// connection's last handler ends (see BurstRelief); none where nothing counts connections.
void serve_connection(boost::asio::ip::tcp::socket socket, Service service,
                      std::shared_ptr<const void> hold = nullptr);

}  // namespace plumo::http
