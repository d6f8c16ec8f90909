#pragma once

#include <libvirt/libvirt.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/cause.hpp"
#include "errors/result.hpp"
#include "pkg/libvirt/hypervisor.hpp"
#include "pkg/libvirt/records.hpp"

namespace plumo::pkg::libvirt {

// One interface of a domain as a statistics answer names it.
struct InterfaceReading {
    std::string device;  // the host-side device
    // From the host side, a counter libvirt left out as -1 (as the call for one interface
    // gives it); none when libvirt named the device but could not read it.
    std::optional<NicTraffic> counters;
};

// The interfaces of one domain in one statistics answer, in the domain's order. An inactive
// domain has none.
struct DomainInterfaces {
    std::vector<InterfaceReading> interfaces;

    // The counters of `device`; null when the answer names no such device or has no counters
    // for it.
    const NicTraffic* counters_of(std::string_view device) const;
    // The device names, in order.
    std::vector<std::string> devices() const;
};

// The interface group ("net.*") of one statistics record; other fields are ignored, and so is
// an interface without a name.
DomainInterfaces interfaces_from(const virTypedParameter* params, int count);

// The interface counters of every domain of `vms` (all of one connection) in one call: per VM,
// in the order of `vms`, what the answer holds for it, or nothing when it holds no record for
// it (the domain went meanwhile). The hypervisor's error when the call fails.
errors::Result<std::vector<std::optional<DomainInterfaces>>, errors::LibvirtCause>
get_interface_stats(std::span<const BaseVM* const> vms);

}  // namespace plumo::pkg::libvirt
