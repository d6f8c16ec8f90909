#include "link_local.hpp"

#include <charconv>

namespace vm_helper {

bool is_link_local(std::string_view address) {
    unsigned octets[4];
    const char* p = address.data();
    const char* end = p + address.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') return false;
            ++p;
        }
        const char* from = p;
        auto [next, ec] = std::from_chars(p, end, octets[i]);
        if (ec != std::errc{} || next - from > 3 || octets[i] > 255) return false;
        p = next;
    }
    return p == end && octets[0] == 169 && octets[1] == 254;
}

std::optional<std::string> first_link_local(const std::vector<ReportedAddress>& report) {
    for (const ReportedAddress& a : report) {
        if (a.ipv4 && is_link_local(a.address)) return a.address;
    }
    return std::nullopt;
}

}  // namespace vm_helper
