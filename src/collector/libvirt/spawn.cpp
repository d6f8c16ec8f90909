#include "collector/libvirt/spawn.hpp"

#include <vector>

#include "collector/libvirt/publish.hpp"
#include "collector/libvirt/traffic_metrics.hpp"
#include "pkg/libvirt/libvirt.hpp"
#include "pkg/libvirt/snat_collect.hpp"
#include "pkg/libvirt/traffic.hpp"
#include "pkg/libvirt/vm_kind.hpp"

namespace plumo::collector::libvirt {

bool spawn(std::shared_ptr<pkg::amqp::AMQP> publisher, const std::string& libvirt_uri,
           const PassSettings& settings) {
    namespace lv = pkg::libvirt;
    auto hypervisor = lv::Libvirt::open(libvirt_uri, settings.hypervisor);
    if (!hypervisor) return false;
    // Declared after the connection so that every domain handle is released before it closes.
    auto inventory = hypervisor->get_all_base_vm();
    if (!inventory) return false;

    // All SSH work of the pass happens here, before any NIC is read.
    const lv::SNatMap snat = lv::collect_snat_traffic(lv::virtual_routers(*inventory),
                                                      {settings.vm_helper, settings.router_ssh});

    std::vector<Domain> domains;
    for (const lv::UserVM& user : lv::user_vms(*inventory)) {
        auto nics = user.vm().get_nic(settings.vm_helper);
        if (!nics) continue;
        Domain domain{user.name(), {}};
        for (const lv::Nic& nic : *nics) {
            if (auto traffic = lv::get_traffic(user.vm(), nic, snat)) {
                domain.traffics.push_back(std::move(*traffic));
            }
        }
        domains.push_back(std::move(domain));
    }
    traffic::metrics(domains);
    traffic::publish(domains, std::move(publisher));
    return true;
}

}  // namespace plumo::collector::libvirt
