#pragma once

#include <optional>
#include <string>

#include "pkg/libvirt/nic.hpp"
#include "pkg/libvirt/snat_traffic.hpp"

namespace plumo::pkg::libvirt {

class BaseVM;

// One readable interface of a tenant VM in one pass.
struct Traffic {
    std::string mac;
    std::string device;
    NicTraffic nic_traffic;
    const SNatTraffic* snat_traffic = nullptr;  // borrowed from the pass's map; null: no entry
};

// The per-interface step: reads the counters of `nic` and attaches the static-NAT entry of
// its MAC. Nothing when the counters cannot be read (that failure is already logged).
std::optional<Traffic> get_traffic(const BaseVM& vm, const Nic& nic, const SNatMap& snat);

}  // namespace plumo::pkg::libvirt
