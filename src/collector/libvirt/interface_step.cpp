#include "collector/libvirt/interface_step.hpp"

namespace plumo::collector::libvirt {
namespace {

errors::Result<NicTraffic> counters_of(const pkg::libvirt::BaseVM& vm, const std::string& device,
                                       const pkg::libvirt::DomainInterfaces* read_before) {
    if (read_before) {
        if (const NicTraffic* counters = read_before->counters_of(device)) return *counters;
    }
    return vm.get_nic_traffic(device);
}

}  // namespace

errors::Result<Traffic> get_traffic(const pkg::libvirt::BaseVM& vm, const pkg::helper::Nic& nic,
                                    const SNatMap& snat,
                                    const pkg::libvirt::DomainInterfaces* read_before) {
    errors::Result<NicTraffic> counters = counters_of(vm, nic.device, read_before);
    if (!counters) return std::move(counters).take_error();
    auto entry = snat.find(nic.mac);
    return Traffic{nic.mac, nic.device, *counters, entry == snat.end() ? nullptr : &entry->second};
}

}  // namespace plumo::collector::libvirt
