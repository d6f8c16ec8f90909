#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plumo::pkg::amqp {

// Where and as whom to connect, taken from an "amqp://" URI.
struct BrokerAddress {
    std::string host;
    uint16_t port = 0;
    std::string vhost;
    std::string user;
    std::string password;
};

// Reads "amqp://[user[:password]@]host[:port][/vhost]" as the options module builds it:
// nothing in it is percent-encoded, so the password may hold ':', '/', '@' or '%'. The user
// information ends at the last '@' and the password starts after the first ':' in it, the
// same split that masks the password in log lines. Parts left out take the AMQP client's
// defaults (user and password "guest", port 5672, vhost "/"); a "/" with nothing after it
// names the empty vhost. An IPv6 host may be bracketed or, as the options module writes it,
// bare with the port after its last ':'. Returns nothing for anything else.
std::optional<BrokerAddress> parse_broker_uri(std::string_view uri);

}  // namespace plumo::pkg::amqp
