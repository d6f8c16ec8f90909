#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <variant>

#include "errors/cause.hpp"
#include "pkg/ssh/handles.hpp"

namespace plumo::pkg::ssh {

// Resolves the address text "host:port" and connects to each resolved address in turn,
// giving each attempt at most `timeout`. Returns the first connected (blocking) socket, or
// the resolver's error, "could not resolve to any addresses", or the last attempt's error.
std::variant<Socket, errors::GeneralCause> connect_tcp(std::string_view host, uint16_t port,
                                                       std::chrono::milliseconds timeout);

}  // namespace plumo::pkg::ssh
