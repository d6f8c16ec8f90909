#pragma once

#include <string>
#include <vector>

#include "pkg/libvirt/records.hpp"
#include "pkg/router/static_nat.hpp"

namespace plumo::collector::libvirt {

using pkg::libvirt::NicTraffic;
using pkg::router::SNatMap;
using pkg::router::SNatTraffic;

// One readable interface of a tenant VM in one pass.
struct Traffic {
    std::string mac;
    std::string device;
    NicTraffic nic_traffic;
    const SNatTraffic* snat_traffic = nullptr;  // borrowed from the pass's map; null: no entry
};

// One tenant VM in one pass: its readable interfaces in NIC order.
struct Domain {
    std::string name;
    std::vector<Traffic> traffics;
};

}  // namespace plumo::collector::libvirt
