#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "http/connection_table.hpp"
#include "http/limits.hpp"
#include "http/message.hpp"
#include "http/stream.hpp"

namespace plumo::http {

// Serves HTTP/2 on `stream` until the peer or a protocol error ends the session or it times
// out. `first_bytes` (the client preface first, when any was read yet) were already read from
// it. The first request head must be complete by `head_deadline`. `slot` (none where nothing
// counts connections) is kept to the end and told when the connection is idle.
void serve_http2(Stream stream, std::string_view first_bytes, Service service,
                 std::shared_ptr<ConnectionSlot> slot, const Timeouts& timeouts,
                 std::chrono::steady_clock::time_point head_deadline);

}  // namespace plumo::http
