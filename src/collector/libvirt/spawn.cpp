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
    size_t unread_routers = 0;
    const lv::SNatMap snat =
        lv::collect_snat_traffic(lv::virtual_routers(*inventory), settings.helper, settings.routers,
                                 context.workers, &unread_routers);

    // The helper is asked for every tenant's NICs side by side; the answers are used, and
    // their failures logged and counted, in inventory order as they come in, while the
    // counters stay on this thread with the hypervisor connection.
    const std::vector<lv::UserVM> users = lv::user_vms(*inventory);
    lv::InOrder<errors::Deferred<std::vector<lv::Nic>>> nic_lists =
        context.workers.map<errors::Deferred<std::vector<lv::Nic>>>(users.size(), [&](size_t i) {
            return settings.helper.get_nic_deferred(users[i].name());
        });
    std::vector<Domain> domains;
    for (size_t i = 0; i < users.size(); ++i) {
        auto nics = errors::raise_now(nic_lists.take(i));
        if (!nics) continue;
        Domain domain{users[i].name(), {}};
        for (const lv::Nic& nic : *nics) {
            if (auto traffic = lv::get_traffic(users[i].vm(), nic, snat)) {
                domain.traffics.push_back(std::move(*traffic));
            }
        }
        domains.push_back(std::move(domain));
    }
    traffic::metrics(domains);
    context.gone_series.after_pass(settings.forget_gone_after, domains, users, snat,
                                   unread_routers == 0);
    traffic::publish(domains, std::move(publisher), context.sender);
    return true;
}

}  // namespace plumo::collector::libvirt
