#pragma once

#include <string>
#include <unordered_map>

namespace plumo::pkg::libvirt {

// Static-NAT byte counters of one entry, as a virtual router reports them.
struct SNatTraffic {
    double rx_bytes = 0;
    double tx_bytes = 0;
};

// Key (a MAC address as the routers write it, compared byte for byte) to its counters.
using SNatMap = std::unordered_map<std::string, SNatTraffic>;

}  // namespace plumo::pkg::libvirt
