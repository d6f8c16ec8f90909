#include "util/ip.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <limits>

namespace plumo::util {

IpAddr IpAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IpAddr ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

std::string IpAddr::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
    return buf;
}

std::string SocketAddr::text() const {
    // Appended piece by piece: g++ 12 at -O3 misreads "[" + std::string as an overlapping copy.
    bool bracketed = ip.family != IpAddr::Family::v4;
    std::string out = bracketed ? "[" : "";
    out += ip.text();
    out += bracketed ? "]:" : ":";
    out += std::to_string(port);
    return out;
}

std::optional<IpAddr> parse_ip(std::string_view text) {
    // inet_pton needs a NUL-terminated string; an embedded NUL must not cut the text short.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != text.npos) {
        return std::nullopt;
    }
    std::string copy(text);
    IpAddr ip;
    if (::inet_pton(AF_INET, copy.c_str(), ip.bytes.data()) == 1) {
        ip.family = IpAddr::Family::v4;
        return ip;
    }
    if (::inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) == 1) {
        ip.family = IpAddr::Family::v6;
        return ip;
    }
    return std::nullopt;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    size_t colon = text.rfind(':');
    if (colon == text.npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    auto port = parse_u16(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::optional<IpAddr> ip;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        ip = parse_ip(host.substr(1, host.size() - 2));
        if (!ip || ip->family != IpAddr::Family::v6) return std::nullopt;
    } else {
        ip = parse_ip(host);
        if (!ip || ip->family != IpAddr::Family::v4) return std::nullopt;
    }
    return SocketAddr{*ip, *port};
}

std::optional<uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<uint16_t> parse_u16(std::string_view text) {
    auto value = parse_u64(text);
    if (!value || *value > std::numeric_limits<uint16_t>::max()) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

}  // namespace plumo::util
