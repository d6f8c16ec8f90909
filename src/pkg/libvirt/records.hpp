#pragma once

#include <string>
#include <unordered_map>

namespace plumo::pkg::libvirt {

// One network interface of a VM, as the host helper prints it (neither field is checked).
struct Nic {
    std::string mac;
    std::string device;  // the host-side device, the name libvirt knows the interface by
};

// Counters of one interface from the host side: what the VM sent is in the rx fields, what it
// received in the tx fields. A counter libvirt does not support is -1.0.
struct NicTraffic {
    double rx_bytes = 0;
    double rx_packets = 0;
    double rx_errs = 0;
    double rx_drop = 0;
    double tx_bytes = 0;
    double tx_packets = 0;
    double tx_errs = 0;
    double tx_drop = 0;
};

// Static-NAT byte counters of one entry, as a virtual router reports them.
struct SNatTraffic {
    double rx_bytes = 0;
    double tx_bytes = 0;
};

// Key (a MAC address as the routers write it, compared byte for byte) to its counters.
using SNatMap = std::unordered_map<std::string, SNatTraffic>;

// One readable interface of a tenant VM in one pass.
struct Traffic {
    std::string mac;
    std::string device;
    NicTraffic nic_traffic;
    const SNatTraffic* snat_traffic = nullptr;  // borrowed from the pass's map; null: no entry
};

}  // namespace plumo::pkg::libvirt
