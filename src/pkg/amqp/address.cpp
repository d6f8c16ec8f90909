#include "pkg/amqp/address.hpp"

#include <amqp.h>

#include "util/ip.hpp"

namespace plumo::pkg::amqp {
namespace {

constexpr std::string_view SCHEME = "amqp://";

BrokerAddress client_defaults() {
    amqp_connection_info info{};
    amqp_default_connection_info(&info);
    return {info.host, static_cast<uint16_t>(info.port), info.vhost, info.user, info.password};
}

// "host", "host:port", "[v6]", "[v6]:port" or a bare "v6:port".
bool parse_host_port(std::string_view text, BrokerAddress& out) {
    std::string_view host = text;
    std::string_view port;
    if (text.starts_with('[')) {
        size_t close = text.find(']');
        if (close == text.npos) return false;
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else if (size_t colon = text.rfind(':'); colon != text.npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) return false;
    }
    if (host.empty()) return false;
    out.host = std::string(host);
    if (!port.empty()) {
        auto number = util::parse_u16(port);
        if (!number || *number == 0) return false;
        out.port = *number;
    }
    return true;
}

}  // namespace

std::optional<BrokerAddress> parse_broker_uri(std::string_view uri) {
    if (!uri.starts_with(SCHEME)) return std::nullopt;
    std::string_view rest = uri.substr(SCHEME.size());
    BrokerAddress out = client_defaults();

    if (size_t at = rest.rfind('@'); at != rest.npos) {
        std::string_view userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        size_t colon = userinfo.find(':');
        out.user = std::string(userinfo.substr(0, colon));
        if (colon != userinfo.npos) out.password = std::string(userinfo.substr(colon + 1));
    }
    // The vhost starts at the first '/' that follows the host, so a bracketed IPv6 host
    // (which holds no '/') is never cut.
    size_t slash = rest.find('/');
    if (slash != rest.npos) {
        out.vhost = std::string(rest.substr(slash + 1));
        rest = rest.substr(0, slash);
    }
    if (!parse_host_port(rest, out)) return std::nullopt;
    return out;
}

}  // namespace plumo::pkg::amqp
