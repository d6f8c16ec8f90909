#pragma once

#include <cstdint>

#include "util/unique_fd.hpp"

namespace plumo::testing {

// A port on every loopback address where a TCP connect neither succeeds nor fails, as at a
// router whose firewall drops the packets of its SSH port: the listener's accept queue (a
// backlog of 0 holds one connection) is kept full, so the kernel drops every further SYN.
// Throws std::runtime_error when it cannot be set up.
class BlackholedPort {
  public:
    BlackholedPort();
    uint16_t port() const { return port_; }

  private:
    util::UniqueFd listener_;
    util::UniqueFd filler_;  // the one connection the queue holds, never accepted
    uint16_t port_ = 0;
};

}  // namespace plumo::testing
