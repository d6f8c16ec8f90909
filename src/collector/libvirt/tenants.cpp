#include "collector/libvirt/tenants.hpp"

#include "collector/libvirt/interface_step.hpp"
#include "errors/report.hpp"

namespace plumo::collector::libvirt {

std::vector<Domain> build_domains(
    const std::vector<pkg::libvirt::UserVM>& users, const SNatMap& snat,
    const std::function<NicList(size_t)>& nics_of,
    const std::function<const pkg::libvirt::DomainInterfaces*(size_t)>& read_before) {
    std::vector<Domain> domains;
    for (size_t i = 0; i < users.size(); ++i) {
        NicList nics = nics_of(i);
        if (!nics) {
            errors::report(nics.error());
            continue;
        }
        const pkg::libvirt::DomainInterfaces* seen = read_before ? read_before(i) : nullptr;
        Domain domain{users[i].name(), {}};
        for (const pkg::helper::Nic& nic : *nics) {
            errors::Result<Traffic> traffic = get_traffic(users[i].vm(), nic, snat, seen);
            if (!traffic) {
                errors::report(traffic.error());
                continue;
            }
            domain.traffics.push_back(std::move(*traffic));
        }
        domains.push_back(std::move(domain));
    }
    return domains;
}

}  // namespace plumo::collector::libvirt
