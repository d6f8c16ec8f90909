#include "collector/libvirt/spawn.hpp"

#include <vector>

#include "collector/libvirt/lean_pass.hpp"
#include "collector/libvirt/pass_end.hpp"
#include "collector/libvirt/router_readings.hpp"
#include "collector/libvirt/tenants.hpp"
#include "errors/report.hpp"

namespace plumo::collector::libvirt {
namespace {

namespace lv = pkg::libvirt;

// The tenants' domains. The helper is asked for every tenant's NICs side by side; the answers
// are used, and their failures reported, in inventory order as they come in, while the
// counters are read on this thread with the hypervisor connection.
std::vector<Domain> read_domains(const std::vector<lv::UserVM>& users, const SNatMap& snat,
                                 PassContext& context) {
    InOrder<NicList> nic_lists = context.workers.map<NicList>(
        users.size(), [&](size_t i) { return users[i].get_nic(context.settings.helper); });
    return build_domains(users, snat, [&](size_t i) { return nic_lists.take(i); });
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
    conclude_pass(domains, users, snat, unread_routers == 0, std::move(publisher), context);
    return true;
}

}  // namespace

bool spawn(std::shared_ptr<pkg::amqp::AMQP> publisher, const std::string& libvirt_uri,
           PassContext& context) {
    if (context.settings.options.collection == Collection::lean) {
        return spawn_lean(std::move(publisher), libvirt_uri, context);
    }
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
