#include "pkg/libvirt/snat_collect.hpp"

#include <optional>

#include "pkg/libvirt/snat_output.hpp"

namespace plumo::pkg::libvirt {

Result<SNatMap> get_static_nat_traffic(const VirtualRouterVM& router, ssh::SSH& session,
                                       std::string_view script) {
    Result<std::string> output = session.run_command(script);
    if (!output) return std::move(output).take_error();
    return read_snat_output(*output, router.name());
}

namespace {

// One router's table, or nothing when any step fails.
std::optional<SNatMap> read_router(const VirtualRouterVM& router, const SnatSettings& settings) {
    Result<std::string> address = router.get_link_local_addr(settings.vm_helper);
    if (!address) return std::nullopt;
    // The session (and its TCP connection) ends with this scope, before the next router.
    Result<ssh::SSH> session = ssh::SSH::connect(std::move(*address), settings.ssh);
    if (!session) return std::nullopt;
    Result<SNatMap> table = get_static_nat_traffic(router, *session, settings.script);
    if (!table) return std::nullopt;
    return std::move(*table);
}

}  // namespace

SNatMap collect_snat_traffic(const std::vector<VirtualRouterVM>& routers,
                             const SnatSettings& settings) {
    SNatMap merged;
    for (const VirtualRouterVM& router : routers) {
        std::optional<SNatMap> table = read_router(router, settings);
        if (!table) continue;
        for (auto& [key, traffic] : *table) merged.insert_or_assign(key, traffic);
    }
    return merged;
}

}  // namespace plumo::pkg::libvirt
