#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "http/connection_table.hpp"
#include "http/limits.hpp"
#include "http/message.hpp"
#include "http/stream.hpp"

namespace plumo::http {

// Serves HTTP/1.1 on `stream` until the peer closes, asks to close, times out or sends a
// request that cannot be parsed. `first_bytes` were already read from it. The first request
// head must be complete by `head_deadline`. `slot` (none where nothing counts connections) is
// kept to the end and told when the connection is idle.
void serve_http1(Stream stream, std::string_view first_bytes, Service service,
                 std::shared_ptr<ConnectionSlot> slot, const Timeouts& timeouts,
                 std::chrono::steady_clock::time_point head_deadline);

}  // namespace plumo::http
