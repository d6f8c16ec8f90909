#pragma once

#include "collector/libvirt/domain.hpp"
#include "errors/result.hpp"
#include "pkg/helper/host_helper.hpp"
#include "pkg/libvirt/hypervisor.hpp"

namespace plumo::collector::libvirt {

// The per-interface step: reads the counters of `nic` and attaches the static-NAT entry whose
// key is its MAC, byte for byte (none in an empty map). GetDomainNicStats when the counters
// cannot be read: the pass then leaves the interface out.
errors::Result<Traffic> get_traffic(const pkg::libvirt::BaseVM& vm, const pkg::helper::Nic& nic,
                                    const SNatMap& snat);

}  // namespace plumo::collector::libvirt
