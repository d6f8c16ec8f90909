#include "collector/libvirt/spawn.hpp"

#include <vector>

#include "collector/libvirt/interface_step.hpp"
#include "collector/libvirt/publish.hpp"
#include "collector/libvirt/static_nat.hpp"
#include "collector/libvirt/traffic_metrics.hpp"
#include "errors/report.hpp"

namespace plumo::collector::libvirt {
namespace {

namespace lv = pkg::libvirt;
using pkg::helper::Nic;

// The tenants' domains. The helper is asked for every tenant's NICs side by side; the answers
// are used, and their failures reported, in inventory order as they come in, while the
// counters are read on this thread with the hypervisor connection.
std::vector<Domain> read_domains(const std::vector<lv::UserVM>& users, const SNatMap& snat,
                                 PassContext& context) {
    using NicList = errors::Result<std::vector<Nic>>;
    InOrder<NicList> nic_lists = context.workers.map<NicList>(
        users.size(), [&](size_t i) { return context.settings.helper.get_nic(users[i].name()); });
    std::vector<Domain> domains;
    for (size_t i = 0; i < users.size(); ++i) {
        NicList nics = nic_lists.take(i);
        if (!nics) {
            errors::report(nics.error());
            continue;
        }
        Domain domain{users[i].name(), {}};
        for (const Nic& nic : *nics) {
            errors::Result<Traffic> traffic = get_traffic(users[i].vm(), nic, snat);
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

// The pass over an open hypervisor; false when its inventory cannot be taken. The inventory
// and every domain handle in it are released on return.
bool collect(const lv::Libvirt& hypervisor, std::shared_ptr<pkg::amqp::AMQP> publisher,
             PassContext& context) {
    const PassSettings& settings = context.settings;
    auto inventory = hypervisor.get_all_base_vm();
    if (!inventory) {
        errors::report(inventory.error());
        return false;
    }

    // All SSH work of the pass happens here, before any NIC is read.
    size_t unread_routers = 0;
    const SNatMap snat = collect_snat_traffic(lv::virtual_routers(*inventory), settings.helper,
                                              settings.routers, context.workers, &unread_routers);

    const std::vector<lv::UserVM> users = lv::user_vms(*inventory);
    const std::vector<Domain> domains = read_domains(users, snat, context);
    traffic::metrics(domains);
    context.gone_series.after_pass(settings.forget_gone_after, domains, users, snat,
                                   unread_routers == 0);
    traffic::publish(domains, std::move(publisher), context.sender);
    return true;
}

}  // namespace

bool spawn(std::shared_ptr<pkg::amqp::AMQP> publisher, const std::string& libvirt_uri,
           PassContext& context) {
    auto hypervisor = lv::Libvirt::open(libvirt_uri, context.settings.hypervisor);
    if (!hypervisor) {
        errors::report(hypervisor.error());
        return false;
    }
    const bool reached = collect(*hypervisor, std::move(publisher), context);
    // Closed last, once the pass has released every domain handle.
    if (auto closed = hypervisor->close(); !closed) errors::report(closed.error());
    return reached;
}

}  // namespace plumo::collector::libvirt
