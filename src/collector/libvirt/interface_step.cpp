#include "collector/libvirt/interface_step.hpp"

namespace plumo::collector::libvirt {

errors::Result<Traffic> get_traffic(const pkg::libvirt::BaseVM& vm, const pkg::helper::Nic& nic,
                                    const SNatMap& snat) {
    errors::Result<NicTraffic> counters = vm.get_nic_traffic(nic.device);
    if (!counters) return std::move(counters).take_error();
    auto entry = snat.find(nic.mac);
    return Traffic{nic.mac, nic.device, *counters, entry == snat.end() ? nullptr : &entry->second};
}

}  // namespace plumo::collector::libvirt
