#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "errors/cause.hpp"
#include "errors/result.hpp"
#include "pkg/ssh/handles.hpp"

namespace plumo::pkg::ssh {

// Resolves `host` with `port` and connects to each resolved address in turn, giving each
// attempt at most `timeout` and none past `deadline`. Returns the first connected (blocking)
// socket, or the resolver's error, "could not resolve to any addresses", or the last
// attempt's error.
errors::Result<util::UniqueFd, errors::GeneralCause> connect_tcp(
    const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
    std::chrono::steady_clock::time_point deadline);

}  // namespace plumo::pkg::ssh
