#pragma once

#include "collector/libvirt/domain.hpp"
#include "errors/result.hpp"
#include "pkg/helper/host_helper.hpp"
#include "pkg/libvirt/hypervisor.hpp"
#include "pkg/libvirt/interface_stats.hpp"

namespace plumo::collector::libvirt {

// The per-interface step: the counters of `nic`, with the static-NAT entry whose key is its
// MAC, byte for byte (none in an empty map), attached. The counters come from `read_before`,
// the VM's interfaces in a statistics answer of this pass, when it has them for the NIC's
// device; otherwise they are read for this interface alone, and GetDomainNicStats when they
// cannot be: the pass then leaves the interface out.
errors::Result<Traffic> get_traffic(const pkg::libvirt::BaseVM& vm, const pkg::helper::Nic& nic,
                                    const SNatMap& snat,
                                    const pkg::libvirt::DomainInterfaces* read_before = nullptr);

}  // namespace plumo::collector::libvirt
