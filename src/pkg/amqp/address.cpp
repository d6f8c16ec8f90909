#include "pkg/amqp/address.hpp"

#include <amqp.h>

#include <optional>
#include <tuple>

#include "pkg/amqp/uri.hpp"
#include "util/percent.hpp"

namespace plumo::pkg::amqp {
namespace {

constexpr uint16_t DEFAULT_TLS_PORT = 5671;

BrokerAddress client_defaults() {
    amqp_connection_info info{};
    amqp_default_connection_info(&info);
    return {false,      info.host, static_cast<uint16_t>(info.port),
            info.vhost, info.user, info.password};
}

// Decodes one part into `into`; on failure returns why, naming the part but never its text.
// The client takes every part as a C string (and SASL PLAIN separates user and password by
// NUL), so a decoded NUL would silently cut the part short: it is refused instead.
errors::Result<void, std::string> decode_into(std::optional<std::string_view> raw,
                                              const std::string& where, std::string& into) {
    if (!raw) return {};
    auto decoded = util::percent_decode(*raw);
    if (!decoded) {
        return "malformed percent-encoding in the " + where +
               ": '%' must be followed by two hex digits (write '%' itself as %25)";
    }
    if (decoded->find('\0') != std::string::npos) {
        return "the " + where + " holds an encoded NUL byte (%00), which cannot be sent";
    }
    into = std::move(*decoded);
    return {};
}

}  // namespace

ParsedBrokerUri parse_broker_uri(std::string_view uri) {
    auto parts = split_amqp_uri(uri);
    if (!parts) return std::string("invalid AMQP URI");
    BrokerAddress out = client_defaults();
    out.tls = parts->tls;
    if (out.tls) out.port = DEFAULT_TLS_PORT;
    if (parts->port) out.port = *parts->port;
    // The host is decoded like the other parts, as rabbitmq-c's own amqp_parse_url does; a
    // zone in an IPv6 literal is thus written "%25" (fe80::1%25eth0), as URIs require.
    for (auto [raw, what, into] : {std::tuple{parts->user, "user", &out.user},
                                   std::tuple{parts->password, "password", &out.password},
                                   std::tuple{std::optional(parts->host), "host", &out.host},
                                   std::tuple{parts->vhost, "vhost", &out.vhost}}) {
        if (auto decoded = decode_into(raw, std::string(what) + " of the AMQP URI", *into);
            !decoded) {
            return std::move(decoded).take_error();
        }
    }
    return out;
}

errors::Result<void, std::string> set_password(BrokerAddress& address, std::string_view encoded) {
    if (encoded.empty()) {
        // No password, as without one on the command line: the client's own login.
        const BrokerAddress defaults = client_defaults();
        address.user = defaults.user;
        address.password = defaults.password;
        return {};
    }
    return decode_into(encoded, "password file", address.password);
}

}  // namespace plumo::pkg::amqp
