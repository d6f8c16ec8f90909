#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace vm_helper {

using Mac = std::array<uint8_t, 6>;

// "02:00:4c:5e:00:07" (either case); nothing for anything else.
std::optional<Mac> parse_mac(std::string_view text);

// One IPv4 entry of the host's neighbour table (the ARP cache).
struct Neighbour {
    std::array<uint8_t, 4> address;
    Mac mac;
    uint16_t state;        // NUD_* of <linux/neighbour.h>
    uint32_t updated_ago;  // clock ticks since the kernel last changed the entry
};

// Every IPv4 neighbour entry that has a link-layer address, in every network device of this
// network namespace, whatever its state (permanent, reachable, stale, ...), from one netlink
// dump. Entries being resolved or that failed to resolve have no usable address and are left
// out.
Result<std::vector<Neighbour>> neighbour_table();

// The link-local (169.254.0.0/16) address that the table gives for any of `macs`: a confirmed
// entry before a configured one, before one under probation, before a stale one; of equals the
// one the kernel changed last. Nothing when the table has none.
std::optional<std::string> link_local_neighbour(const std::vector<Neighbour>& table,
                                                const std::vector<Mac>& macs);

std::string format_ipv4(const std::array<uint8_t, 4>& address);

}  // namespace vm_helper
