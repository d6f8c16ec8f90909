#include "host_fixture.hpp"

#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>

#include "naming.hpp"

namespace plumo::bench {
namespace {

void domain_xml(std::ofstream& out, const std::string& name, size_t uuid, size_t id, size_t nics) {
    char uuid_text[48];
    std::snprintf(uuid_text, sizeof uuid_text, "7e1a0c55-0000-4000-8000-%012zx", uuid);
    out << "  <domain type='test'>\n    <name>" << name << "</name>\n    <uuid>" << uuid_text
        << "</uuid>\n    <memory>65536</memory>\n    <os><type>hvm</type></os>\n    <devices>\n";
    for (size_t n = 0; n < nics; ++n) {
        out << "      <interface type='ethernet'><mac address='" << mac(id, n) << "'/><target dev='"
            << device_name(id, n) << "'/></interface>\n";
    }
    out << "    </devices>\n  </domain>\n";
}

}  // namespace

bool write_host(std::span<const size_t> tenants, size_t nics, size_t routers, const char* path) {
    std::ofstream out(path);
    out << "<?xml version='1.0' encoding='UTF-8'?>\n<node>\n";
    for (size_t k = 0; k < routers; ++k) domain_xml(out, router_name(k), k, 0, 0);
    for (size_t k : tenants) domain_xml(out, tenant_name(k), routers + k, tenant_id(k), nics);
    out << "</node>\n";
    return out.good();
}

std::vector<size_t> tenant_range(size_t first, size_t count) {
    std::vector<size_t> tenants(count);
    std::iota(tenants.begin(), tenants.end(), first);
    return tenants;
}

}  // namespace plumo::bench
