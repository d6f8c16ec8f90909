#include "collector/libvirt/spawn.hpp"

#include <vector>

#include "collector/libvirt/publish.hpp"
#include "collector/libvirt/traffic_metrics.hpp"

namespace plumo::collector::libvirt {

bool spawn(std::shared_ptr<pkg::amqp::AMQP> publisher, const std::string& libvirt_uri,
           PassContext& context) {
    namespace lv = pkg::libvirt;
    const PassSettings& settings = context.settings;
    auto hypervisor = lv::Libvirt::open(libvirt_uri, settings.hypervisor);
    if (!hypervisor) return false;
    // Declared after the connection so that every domain handle is released before it closes.
    auto inventory = hypervisor->get_all_base_vm();
    if (!inventory) return false;

    // All SSH work of the pass happens here, before any NIC is read.
    const lv::SNatMap snat = lv::collect_snat_traffic(lv::virtual_routers(*inventory),
                                                      settings.helper, settings.routers);

    std::vector<Domain> domains;
    for (const lv::UserVM& user : lv::user_vms(*inventory)) {
        auto nics = settings.helper.get_nic(user.name());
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
    traffic::publish(domains, std::move(publisher), context.sender);
    return true;
}

}  // namespace plumo::collector::libvirt
