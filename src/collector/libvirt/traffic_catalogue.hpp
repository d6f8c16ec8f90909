#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "collector/libvirt/domain.hpp"
#include "metrics/family_def.hpp"

namespace plumo::collector::libvirt::traffic {

// One counter of a pass's readings: its member in the traffic document, the field it is read
// from, and the gauge family it sets. Each row of the two tables below is the static named
// after its gauge.
template <typename Record>
struct Counter {
    std::string_view key;
    double Record::*field;
    metrics::FamilyDef gauge;
};

inline constexpr std::string_view BRIDGE_LABELS[] = {"HOST", "VM", "DEVICE", "MAC"};
inline constexpr std::string_view SNAT_LABELS[] = {"HOST", "VM", "MAC"};

// The eight NIC counters, in document order.
inline constexpr std::array<Counter<NicTraffic>, 8> NIC_COUNTERS = {{
    // BRIDGE_TRAFFIC_RECEIVE_BYTES_TOTAL
    {"rx_bytes",
     &NicTraffic::rx_bytes,
     {"plumo_bridge_traffic_receive_bytes_total", "bridge traffic receive bytes total",
      BRIDGE_LABELS}},
    // BRIDGE_TRAFFIC_RECEIVE_PACKETS_TOTAL
    {"rx_packets",
     &NicTraffic::rx_packets,
     {"plumo_bridge_traffic_receive_packets_total", "bridge traffic receive packets total",
      BRIDGE_LABELS}},
    // BRIDGE_TRAFFIC_RECEIVE_ERRS_TOTAL
    {"rx_errs",
     &NicTraffic::rx_errs,
     {"plumo_bridge_traffic_receive_errs_total", "bridge traffic receive errs total",
      BRIDGE_LABELS}},
    // BRIDGE_TRAFFIC_RECEIVE_DROP_TOTAL
    {"rx_drop",
     &NicTraffic::rx_drop,
     {"plumo_bridge_traffic_receive_drop_total", "bridge traffic receive drop total",
      BRIDGE_LABELS}},
    // BRIDGE_TRAFFIC_TRANSMIT_BYTES_TOTAL
    {"tx_bytes",
     &NicTraffic::tx_bytes,
     {"plumo_bridge_traffic_transmit_bytes_total", "bridge traffic transmit bytes total",
      BRIDGE_LABELS}},
    // BRIDGE_TRAFFIC_TRANSMIT_PACKETS_TOTAL
    {"tx_packets",
     &NicTraffic::tx_packets,
     {"plumo_bridge_traffic_transmit_packets_total", "bridge traffic transmit packets total",
      BRIDGE_LABELS}},
    // BRIDGE_TRAFFIC_TRANSMIT_ERRS_TOTAL
    {"tx_errs",
     &NicTraffic::tx_errs,
     {"plumo_bridge_traffic_transmit_errs_total", "bridge traffic transmit errs total",
      BRIDGE_LABELS}},
    // BRIDGE_TRAFFIC_TRANSMIT_DROP_TOTAL
    {"tx_drop",
     &NicTraffic::tx_drop,
     {"plumo_bridge_traffic_transmit_drop_total", "bridge traffic transmit drop total",
      BRIDGE_LABELS}},
}};

// The two static-NAT counters, in document order.
inline constexpr std::array<Counter<SNatTraffic>, 2> SNAT_COUNTERS = {{
    // SNAT_TRAFFIC_RECEIVE_BYTES_TOTAL
    {"rx_bytes",
     &SNatTraffic::rx_bytes,
     {"plumo_snat_traffic_receive_bytes_total", "snat traffic receive bytes total", SNAT_LABELS}},
    // SNAT_TRAFFIC_TRANSMIT_BYTES_TOTAL
    {"tx_bytes",
     &SNatTraffic::tx_bytes,
     {"plumo_snat_traffic_transmit_bytes_total", "snat traffic transmit bytes total", SNAT_LABELS}},
}};

}  // namespace plumo::collector::libvirt::traffic
