#pragma once

#include <span>
#include <string>
#include <vector>

#include "collector/libvirt/domain.hpp"
#include "metrics/registry.hpp"

namespace plumo::collector::libvirt::traffic {

using metrics::GaugeFamily;

// Bridge families (labels HOST, VM, DEVICE, MAC), registered by the first pass that sets
// gauges; the static-NAT families (HOST, VM, MAC) only once some NIC has static-NAT data.
GaugeFamily& BRIDGE_TRAFFIC_RECEIVE_BYTES_TOTAL();
GaugeFamily& BRIDGE_TRAFFIC_RECEIVE_PACKETS_TOTAL();
GaugeFamily& BRIDGE_TRAFFIC_RECEIVE_ERRS_TOTAL();
GaugeFamily& BRIDGE_TRAFFIC_RECEIVE_DROP_TOTAL();
GaugeFamily& BRIDGE_TRAFFIC_TRANSMIT_BYTES_TOTAL();
GaugeFamily& BRIDGE_TRAFFIC_TRANSMIT_PACKETS_TOTAL();
GaugeFamily& BRIDGE_TRAFFIC_TRANSMIT_ERRS_TOTAL();
GaugeFamily& BRIDGE_TRAFFIC_TRANSMIT_DROP_TOTAL();
GaugeFamily& SNAT_TRAFFIC_RECEIVE_BYTES_TOTAL();
GaugeFamily& SNAT_TRAFFIC_TRANSMIT_BYTES_TOTAL();

// Sets one gauge per counter, interface and VM to the pass's reading; values are replaced,
// never accumulated. Series stay until `forget` removes them.
void metrics(const std::vector<Domain>& domains);

// Removes every traffic series of the VMs `vms`, and the static-NAT series of the MACs `macs`.
// Registers no family: one that does not exist yet has nothing to remove.
void forget(std::span<const std::string> vms, std::span<const std::string> macs);

}  // namespace plumo::collector::libvirt::traffic
