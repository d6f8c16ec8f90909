#include "pkg/libvirt/traffic.hpp"

#include "pkg/libvirt/base_vm.hpp"

namespace plumo::pkg::libvirt {

std::optional<Traffic> get_traffic(const BaseVM& vm, const Nic& nic, const SNatMap& snat) {
    Result<NicTraffic> counters = vm.get_nic_traffic(nic.device);
    if (!counters) return std::nullopt;
    auto entry = snat.find(nic.mac);
    return Traffic{nic.mac, nic.device, *counters, entry == snat.end() ? nullptr : &entry->second};
}

}  // namespace plumo::pkg::libvirt
