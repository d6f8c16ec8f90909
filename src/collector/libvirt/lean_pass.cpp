#include "collector/libvirt/lean_pass.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "collector/libvirt/pass_end.hpp"
#include "collector/libvirt/router_readings.hpp"
#include "collector/libvirt/tenants.hpp"
#include "errors/report.hpp"
#include "pkg/libvirt/interface_stats.hpp"

namespace plumo::collector::libvirt {
namespace {

namespace lv = pkg::libvirt;
using pkg::helper::Nic;
using Seen = std::optional<lv::DomainInterfaces>;

// What libvirt shows of `vm`, from what the pass's statistics answer holds for it.
std::optional<Sighting> sighting_of(const lv::BaseVM& vm, const Seen& seen) {
    if (!seen) return std::nullopt;
    return Sighting{vm.identity(), seen->devices()};
}

template <typename VMs>
std::vector<std::string_view> names_of(const VMs& vms) {
    std::vector<std::string_view> names;
    names.reserve(vms.size());
    for (const auto& vm : vms) names.emplace_back(vm.name());
    return names;
}

// The interfaces of every router and tenant (in that order) in one call; nothing for any of
// them when the call fails. That failure alone costs nothing but the kept answers, since each
// NIC is then read by itself: it is said once per connection, when the connection is still
// alive (a lost one shows in the failures that follow).
std::vector<Seen> read_interfaces(const std::vector<lv::VirtualRouterVM>& routers,
                                  const std::vector<lv::UserVM>& users,
                                  const lv::Libvirt& hypervisor, KeptHypervisor& kept) {
    std::vector<const lv::BaseVM*> vms;
    vms.reserve(routers.size() + users.size());
    for (const auto& router : routers) vms.push_back(&router.vm());
    for (const auto& user : users) vms.push_back(&user.vm());
    auto answer = lv::get_interface_stats(vms);
    if (answer) return std::move(*answer);
    if (hypervisor.alive() && kept.first_time_for_connection()) {
        errors::report(errors::Warning{
            logging::Target::libvirt,
            "get all domain interface stats failed, reading each interface by itself: " +
                answer.error().render()});
    }
    return std::vector<Seen>(vms.size());
}

// The routers' static-NAT map, each router's address from the helper unless a kept one holds.
SNatMap read_routers(const std::vector<lv::VirtualRouterVM>& routers, std::span<const Seen> seen,
                     AnswerClock::time_point now, PassContext& context, size_t* unread) {
    const PassSettings& settings = context.settings;
    HelperAnswers<std::string>& addresses = context.lean.addresses;
    const size_t count = routers.size();
    std::vector<std::optional<Sighting>> sightings(count);
    std::vector<std::optional<std::string>> kept(count);
    for (size_t i = 0; i < count; ++i) {
        sightings[i] = sighting_of(routers[i].vm(), seen[i]);
        if (const std::string* address = addresses.reusable(routers[i].name(), sightings[i], now))
            kept[i] = *address;
    }
    // Each job writes its own slot; the pass reads it once it has taken that job's reading.
    std::vector<std::optional<std::string>> asked(count);
    auto read = [&](size_t i) -> RouterReading {
        if (kept[i]) return pkg::router::read_router_at(routers[i], *kept[i], settings.routers);
        errors::Result<std::string> address = routers[i].get_link_local_addr(settings.helper);
        if (!address) return std::move(address).take_error();
        asked[i] = *address;
        return pkg::router::read_router_at(routers[i], std::move(*address), settings.routers);
    };
    auto remember = [&](size_t i, const RouterReading& reading) {
        if (!reading) {
            addresses.forget(routers[i].name());
        } else if (asked[i]) {
            addresses.remember(routers[i].name(), sightings[i], std::move(*asked[i]), now,
                               settings.options.helper_refresh);
        }
    };
    SNatMap snat = merge_router_readings(count, read, context.workers, unread, remember);
    addresses.keep_only(names_of(routers));
    return snat;
}

// The tenants' domains, each tenant's NICs from the helper unless a kept answer holds, and
// their counters from the statistics answer where it has them.
std::vector<Domain> read_domains(const std::vector<lv::UserVM>& users, std::span<const Seen> seen,
                                 const SNatMap& snat, AnswerClock::time_point now,
                                 PassContext& context) {
    const PassSettings& settings = context.settings;
    HelperAnswers<std::vector<Nic>>& nics = context.lean.nics;
    std::vector<std::optional<Sighting>> sightings(users.size());
    std::vector<std::optional<std::vector<Nic>>> kept(users.size());
    std::vector<size_t> to_ask;
    for (size_t i = 0; i < users.size(); ++i) {
        sightings[i] = sighting_of(users[i].vm(), seen[i]);
        if (const auto* answer = nics.reusable(users[i].name(), sightings[i], now)) {
            kept[i] = *answer;
        } else {
            to_ask.push_back(i);
        }
    }
    InOrder<NicList> answers = context.workers.map<NicList>(
        to_ask.size(), [&](size_t k) { return users[to_ask[k]].get_nic(settings.helper); });
    size_t next_answer = 0;
    auto nics_of = [&](size_t i) -> NicList {
        if (kept[i]) return std::move(*kept[i]);
        NicList answer = answers.take(next_answer++);
        if (answer) {
            nics.remember(users[i].name(), sightings[i], *answer, now,
                          settings.options.helper_refresh);
        } else {
            nics.forget(users[i].name());
        }
        return answer;
    };
    auto read_before = [&](size_t i) { return seen[i] ? &*seen[i] : nullptr; };
    std::vector<Domain> domains = build_domains(users, snat, nics_of, read_before);
    nics.keep_only(names_of(users));
    return domains;
}

// The pass over a connection; false when its inventory cannot be taken. The inventory and
// every domain handle in it are released on return.
bool collect(const lv::Libvirt& hypervisor, std::shared_ptr<pkg::amqp::AMQP> publisher,
             PassContext& context) {
    const AnswerClock::time_point now = AnswerClock::now();
    auto inventory = hypervisor.get_all_base_vm();
    if (!inventory) {
        errors::report(inventory.error());
        return false;
    }
    const std::vector<lv::VirtualRouterVM> routers = lv::virtual_routers(*inventory);
    const std::vector<lv::UserVM> users = lv::user_vms(*inventory);
    const std::vector<Seen> seen =
        read_interfaces(routers, users, hypervisor, context.lean.hypervisor);
    const std::span<const Seen> all(seen);

    size_t unread_routers = 0;
    const SNatMap snat =
        read_routers(routers, all.first(routers.size()), now, context, &unread_routers);
    const std::vector<Domain> domains =
        read_domains(users, all.subspan(routers.size()), snat, now, context);
    conclude_pass(domains, users, snat, unread_routers == 0, std::move(publisher), context);
    return true;
}

}  // namespace

bool spawn_lean(std::shared_ptr<pkg::amqp::AMQP> publisher, const std::string& libvirt_uri,
                PassContext& context) {
    KeptHypervisor& kept = context.lean.hypervisor;
    const lv::Libvirt* hypervisor = kept.connect(libvirt_uri, context.settings.hypervisor);
    if (hypervisor == nullptr) return false;
    const bool reached = collect(*hypervisor, std::move(publisher), context);
    if (!reached || !hypervisor->alive()) kept.drop();
    return reached;
}

}  // namespace plumo::collector::libvirt
