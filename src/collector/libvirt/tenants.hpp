#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "collector/libvirt/domain.hpp"
#include "errors/result.hpp"
#include "pkg/helper/host_helper.hpp"
#include "pkg/libvirt/hypervisor.hpp"
#include "pkg/libvirt/interface_stats.hpp"

namespace plumo::collector::libvirt {

using NicList = errors::Result<std::vector<pkg::helper::Nic>>;

// The Domain records of a pass, one per tenant in list order: `nics_of(i)` gives tenant i's
// NICs (asked for in that order, once each); a tenant whose NICs cannot be had is reported and
// left out. Each of its NICs then goes through the per-interface step, with `read_before(i)`
// (when given) as what a statistics answer of this pass holds for the tenant; a NIC whose
// counters cannot be read is reported and left out, and the tenant listed all the same.
std::vector<Domain> build_domains(
    const std::vector<pkg::libvirt::UserVM>& users, const SNatMap& snat,
    const std::function<NicList(size_t)>& nics_of,
    const std::function<const pkg::libvirt::DomainInterfaces*(size_t)>& read_before = {});

}  // namespace plumo::collector::libvirt
