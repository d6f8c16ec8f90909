#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/result.hpp"

namespace plumo::pkg::amqp {

// Where and as whom to connect, taken from an "amqp://" or "amqps://" URI.
struct BrokerAddress {
    bool tls = false;
    std::string host;
    uint16_t port = 0;
    std::string vhost;
    std::string user;
    std::string password;
};

// A broker address, or why the URI gives none (a text that never quotes the password).
using ParsedBrokerUri = errors::Result<BrokerAddress, std::string>;

// Reads "amqp[s]://[user[:password]@]host[:port][/vhost]": split at its structural characters
// first (split_amqp_uri), then user, password, host and vhost are percent-decoded, so
// "%2f" as the vhost names "/" and "p%40ss" is the password "p@ss". Parts left out take the
// AMQP client's defaults (user and password "guest", port 5672, or 5671 for "amqps", vhost
// "/"); a "/" with nothing after it names the empty vhost.
ParsedBrokerUri parse_broker_uri(std::string_view uri);

// Puts the password that a password file holds, percent-encoded as in the URI, in the
// address; on failure why, naming the file's part but never its text. An empty file stands
// for no password, as an absent --amqp_passwd does: the client's own default login.
errors::Result<void, std::string> set_password(BrokerAddress& address, std::string_view encoded);

}  // namespace plumo::pkg::amqp
