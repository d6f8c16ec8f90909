#include "collector/libvirt/gone_series.hpp"

#include <string_view>
#include <unordered_set>

#include "collector/libvirt/traffic_metrics.hpp"

namespace plumo::collector::libvirt::traffic {
namespace {

// One more pass: what `seen` accepts starts its count again, everything else has missed one
// more. Returns what has now missed `after` in a row, no longer tracked.
template <typename Seen>
std::vector<std::string> count_misses(std::unordered_map<std::string, uint64_t>& tracked,
                                      uint64_t after, Seen seen) {
    std::vector<std::string> gone;
    for (auto it = tracked.begin(); it != tracked.end();) {
        if (seen(it->first)) {
            it->second = 0;
        } else if (++it->second >= after) {
            gone.push_back(std::move(tracked.extract(it++).key()));
            continue;
        }
        ++it;
    }
    return gone;
}

}  // namespace

void GoneSeries::after_pass(const std::vector<Domain>& domains,
                            std::span<const std::string_view> tenants, const SNatMap& snat,
                            bool snat_complete) {
    if (after_ == 0) return;
    for (const Domain& domain : domains) {
        if (domain.traffics.empty()) continue;
        vms_.try_emplace(domain.name, 0);
        for (const Traffic& t : domain.traffics) {
            if (t.snat_traffic != nullptr) macs_.try_emplace(t.mac, 0);
        }
    }
    const std::unordered_set<std::string_view> listed(tenants.begin(), tenants.end());

    const std::vector<std::string> vms =
        count_misses(vms_, after_, [&](const std::string& name) { return listed.contains(name); });
    const std::vector<std::string> macs = count_misses(macs_, after_, [&](const std::string& mac) {
        return !snat_complete || snat.contains(mac);
    });
    if (!vms.empty() || !macs.empty()) forget(vms, macs);
}

void GoneSeries::after_pass(const std::vector<Domain>& domains,
                            const std::vector<pkg::libvirt::UserVM>& tenants, const SNatMap& snat,
                            bool snat_complete) {
    if (after_ == 0) return;
    std::vector<std::string_view> names;
    names.reserve(tenants.size());
    for (const auto& tenant : tenants) names.push_back(tenant.name());
    after_pass(domains, names, snat, snat_complete);
}

}  // namespace plumo::collector::libvirt::traffic
