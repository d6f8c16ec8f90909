#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace plumo::config {

// One broker of a host list, as it goes into an AMQP URI.
struct AmqpHost {
    // The host as written: a name, an IPv4 address, a bare IPv6 address, or an IPv6 literal in
    // its brackets ("[fd00::1]"), which the URI keeps.
    std::string host;
    // The port given with the entry, if any; otherwise the broker port option applies.
    std::optional<uint16_t> port;
};

// Splits a comma-separated list of brokers. An entry is a host, "host:port", "[v6]" or
// "[v6]:port"; an entry with two colons or more and no brackets is a bare IPv6 address (with
// the broker port option). Hosts are not validated beyond that shape, and a single entry
// without a comma is taken as given, empty or not. A list entry that is empty, a bracket that
// does not close, or a port that is not a number from 0 to 65535 is refused, with why.
util::Result<std::vector<AmqpHost>, std::string> split_amqp_hosts(std::string_view text);

}  // namespace plumo::config
