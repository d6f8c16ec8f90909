#pragma once

#include <chrono>

namespace plumo::pkg::libvirt {

// How long a hypervisor connection may stay silent. libvirt itself waits for every answer
// without end: a daemon that is frozen, or a remote host that drops our packets, would hold
// a pass for ever.
struct Timeouts {
    // The open runs before keep-alive can be set on the connection, so it gets a bound of its
    // own: the longest silence keep-alive tolerates below.
    std::chrono::milliseconds open{std::chrono::seconds(20)};
    // After `keepalive_interval` seconds without a message libvirt pings the daemon, then
    // again every interval; when `keepalive_count` pings in a row go unanswered it closes the
    // connection and the call under way fails. 5 s x 3 cuts a silent daemon off after 15 to
    // 20 s.
    int keepalive_interval = 5;
    unsigned keepalive_count = 3;
};

}  // namespace plumo::pkg::libvirt
