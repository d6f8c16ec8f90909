#pragma once

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace plumo::bench {

// The names of a generated benchmark host, as the stand-in helper (bench/vm_helper) decodes
// them: tenant k is "i-<account>-<id>-VM" with id 1000 + k, its NIC n is "tap-<id>-<n>" with
// MAC 02:00:<id as three bytes>:<n>.
inline size_t tenant_id(size_t k) {
    return 1000 + k;
}

// The id in a tenant's name, read as the stand-in helper reads it: the field before "-VM".
inline std::optional<size_t> tenant_id_of(std::string_view name) {
    if (!name.ends_with("-VM")) return std::nullopt;
    name.remove_suffix(3);
    name.remove_prefix(name.rfind('-') + 1);
    size_t id = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (error != std::errc() || end != name.data() + name.size() || name.empty()) {
        return std::nullopt;
    }
    return id;
}

inline std::string tenant_name(size_t k) {
    return "i-" + std::to_string(2 + k % 37) + "-" + std::to_string(tenant_id(k)) + "-VM";
}

inline std::string router_name(size_t k) {
    return "r-" + std::to_string(100 + k) + "-VM";
}

inline std::string device_name(size_t id, size_t nic) {
    return "tap-" + std::to_string(id) + "-" + std::to_string(nic);
}

inline std::string mac(size_t id, size_t nic) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "02:00:%02x:%02x:%02x:%02x", unsigned(id >> 16 & 255),
                  unsigned(id >> 8 & 255), unsigned(id & 255), unsigned(nic));
    return buf;
}

}  // namespace plumo::bench
