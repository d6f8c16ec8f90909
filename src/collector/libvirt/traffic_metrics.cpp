#include "collector/libvirt/traffic_metrics.hpp"

#include "collector/libvirt/traffic_catalogue.hpp"
#include "host_name.hpp"
#include "metrics/registry.hpp"

namespace plumo::collector::libvirt::traffic {
namespace {

template <typename Record, size_t N>
std::array<metrics::FamilyDef, N> gauges_of(const std::array<Counter<Record>, N>& counters) {
    std::array<metrics::FamilyDef, N> gauges;
    for (size_t i = 0; i < N; ++i) gauges[i] = counters[i].gauge;
    return gauges;
}

template <size_t N>
using Gauges = metrics::LazyFamilies<metrics::MetricType::gauge, N>;

// Bridge families (labels HOST, VM, DEVICE, MAC), registered by the first pass that sets
// gauges; the static-NAT families (HOST, VM, MAC) only once some NIC has static-NAT data.
Gauges<NIC_COUNTERS.size()>& bridge_gauges() {
    static Gauges<NIC_COUNTERS.size()> gauges(gauges_of(NIC_COUNTERS));
    return gauges;
}

Gauges<SNAT_COUNTERS.size()>& snat_gauges() {
    static Gauges<SNAT_COUNTERS.size()> gauges(gauges_of(SNAT_COUNTERS));
    return gauges;
}

}  // namespace

void metrics(const std::vector<Domain>& domains) {
    // Asked for on every call, so the first pass registers all eight families even when it
    // finds no tenant VM.
    for (size_t i = 0; i < NIC_COUNTERS.size(); ++i) bridge_gauges()[i];
    const std::string& host = host_name();
    for (const Domain& domain : domains) {
        for (const Traffic& t : domain.traffics) {
            for (size_t i = 0; i < NIC_COUNTERS.size(); ++i) {
                bridge_gauges()[i]
                    .with({host, domain.name, t.device, t.mac})
                    .set(t.nic_traffic.*NIC_COUNTERS[i].field);
            }
            if (t.snat_traffic == nullptr) continue;
            for (size_t i = 0; i < SNAT_COUNTERS.size(); ++i) {
                snat_gauges()[i]
                    .with({host, domain.name, t.mac})
                    .set(t.snat_traffic->*SNAT_COUNTERS[i].field);
            }
        }
    }
}

void forget(std::span<const std::string> vms, std::span<const std::string> macs) {
    for (size_t i = 0; i < NIC_COUNTERS.size(); ++i) {
        if (auto* family = bridge_gauges().if_registered(i)) family->remove("VM", vms);
    }
    for (size_t i = 0; i < SNAT_COUNTERS.size(); ++i) {
        if (auto* family = snat_gauges().if_registered(i)) {
            family->remove("VM", vms);
            family->remove("MAC", macs);
        }
    }
}

}  // namespace plumo::collector::libvirt::traffic
