#include "pkg/amqp/uri.hpp"

#include "util/ip.hpp"

namespace plumo::pkg::amqp {
namespace {

constexpr std::string_view PLAIN_SCHEME = "amqp://";
constexpr std::string_view TLS_SCHEME = "amqps://";

// "host", "host:port", "[v6]", "[v6]:port" or a bare "v6:port".
bool split_host_port(std::string_view text, AmqpUriParts& out) {
    std::string_view host = text;
    std::optional<std::string_view> port;
    if (text.starts_with('[')) {
        size_t close = text.find(']');
        if (close == text.npos) return false;
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return false;
            port = rest.substr(1);
        }
    } else if (size_t colon = text.rfind(':'); colon != text.npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty()) return false;
    out.host = host;
    if (port) {
        auto number = util::parse_u16(*port);
        if (!number || *number == 0) return false;
        out.port = *number;
    }
    return true;
}

}  // namespace

std::optional<AmqpUriParts> split_amqp_uri(std::string_view uri) {
    AmqpUriParts out;
    std::string_view authority;
    if (uri.starts_with(PLAIN_SCHEME)) {
        authority = uri.substr(PLAIN_SCHEME.size());
    } else if (uri.starts_with(TLS_SCHEME)) {
        authority = uri.substr(TLS_SCHEME.size());
        out.tls = true;
    } else {
        return std::nullopt;
    }
    if (size_t slash = authority.find('/'); slash != authority.npos) {
        out.vhost = authority.substr(slash + 1);
        authority = authority.substr(0, slash);
    }
    if (size_t at = authority.rfind('@'); at != authority.npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t colon = userinfo.find(':');
        out.user = userinfo.substr(0, colon);
        if (colon != userinfo.npos) out.password = userinfo.substr(colon + 1);
    }
    if (!split_host_port(authority, out)) return std::nullopt;
    return out;
}

}  // namespace plumo::pkg::amqp
