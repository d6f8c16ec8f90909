#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace plumo::pkg::amqp {

// The parts of "amqp[s]://[user[:password]@]host[:port][/vhost]" as they stand in the text,
// not yet percent-decoded; every view points into the URI:
// - the authority runs from "://" to the first '/'; the vhost is everything after it;
// - the user information is the authority up to its LAST '@', so a raw '@' in a password
//   still works; the user ends at its first ':' and the password is the rest;
// - the host is a bracketed IPv6 literal, or runs to the last ':' so that a bare IPv6 address
//   (as the options module writes one) keeps its colons; a port after it is 1 to 65535.
struct AmqpUriParts {
    bool tls = false;                          // "amqps://"
    std::optional<std::string_view> user;      // present with user information
    std::optional<std::string_view> password;  // present when the user information holds ':'
    std::string_view host;                     // without the brackets of an IPv6 literal
    std::optional<uint16_t> port;
    std::optional<std::string_view> vhost;  // present when a '/' follows the host
};

// Nothing for a URI of any other shape.
std::optional<AmqpUriParts> split_amqp_uri(std::string_view uri);

}  // namespace plumo::pkg::amqp
