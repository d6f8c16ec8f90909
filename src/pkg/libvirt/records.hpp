#pragma once

namespace plumo::pkg::libvirt {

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

}  // namespace plumo::pkg::libvirt
