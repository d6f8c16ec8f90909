#pragma once

#include <libvirt/libvirt.h>

#include "pkg/libvirt/records.hpp"

namespace plumo::pkg::libvirt {

// libvirt counts from the VM's side; the service from the host's: what the VM sent is received
// on the host side of its interface. Every value keeps its sign (-1: not supported).
inline NicTraffic host_side(const virDomainInterfaceStatsStruct& s) {
    auto f = [](long long v) { return static_cast<double>(v); };
    return {f(s.tx_bytes), f(s.tx_packets), f(s.tx_errs), f(s.tx_drop),
            f(s.rx_bytes), f(s.rx_packets), f(s.rx_errs), f(s.rx_drop)};
}

}  // namespace plumo::pkg::libvirt
