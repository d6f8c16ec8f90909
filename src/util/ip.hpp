#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plumo::util {

// An IP address with its family. Equality compares family and bytes, so an IPv4 address and
// its IPv4-mapped IPv6 form are different addresses.
struct IpAddr {
    enum class Family : uint8_t { v4, v6 };
    Family family = Family::v4;
    std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

    bool operator==(const IpAddr&) const = default;
    std::string text() const;  // dotted quad, or the canonical IPv6 form without brackets

    static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
};

struct SocketAddr {
    IpAddr ip;
    uint16_t port = 0;

    bool operator==(const SocketAddr&) const = default;
    std::string text() const;  // "a.b.c.d:port" or "[v6]:port"
};

// Numeric forms only: host names, brackets around a bare address, zone ids and the
// shorthand IPv4 forms that inet_aton accepts ("10.1", octal, hex) are all refused.
std::optional<IpAddr> parse_ip(std::string_view text);
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// Strict decimal: digits only, no sign, no base prefix, no wrap-around.
std::optional<uint64_t> parse_u64(std::string_view text);
std::optional<uint16_t> parse_u16(std::string_view text);

}  // namespace plumo::util
