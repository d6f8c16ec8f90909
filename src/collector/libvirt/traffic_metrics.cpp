#include "collector/libvirt/traffic_metrics.hpp"

#include <array>

#include "collector/hostname.hpp"

namespace plumo::collector::libvirt::traffic {

#define PLUMO_TRAFFIC_GAUGE(STATIC, NAME, HELP, ...)          \
    GaugeFamily& STATIC() {                                   \
        static GaugeFamily family(NAME, HELP, {__VA_ARGS__}); \
        return family;                                        \
    }

PLUMO_TRAFFIC_GAUGE(BRIDGE_TRAFFIC_RECEIVE_BYTES_TOTAL, "plumo_bridge_traffic_receive_bytes_total",
                    "bridge traffic receive bytes total", "HOST", "VM", "DEVICE", "MAC")
PLUMO_TRAFFIC_GAUGE(BRIDGE_TRAFFIC_RECEIVE_PACKETS_TOTAL,
                    "plumo_bridge_traffic_receive_packets_total",
                    "bridge traffic receive packets total", "HOST", "VM", "DEVICE", "MAC")
PLUMO_TRAFFIC_GAUGE(BRIDGE_TRAFFIC_RECEIVE_ERRS_TOTAL, "plumo_bridge_traffic_receive_errs_total",
                    "bridge traffic receive errs total", "HOST", "VM", "DEVICE", "MAC")
PLUMO_TRAFFIC_GAUGE(BRIDGE_TRAFFIC_RECEIVE_DROP_TOTAL, "plumo_bridge_traffic_receive_drop_total",
                    "bridge traffic receive drop total", "HOST", "VM", "DEVICE", "MAC")
PLUMO_TRAFFIC_GAUGE(BRIDGE_TRAFFIC_TRANSMIT_BYTES_TOTAL,
                    "plumo_bridge_traffic_transmit_bytes_total",
                    "bridge traffic transmit bytes total", "HOST", "VM", "DEVICE", "MAC")
PLUMO_TRAFFIC_GAUGE(BRIDGE_TRAFFIC_TRANSMIT_PACKETS_TOTAL,
                    "plumo_bridge_traffic_transmit_packets_total",
                    "bridge traffic transmit packets total", "HOST", "VM", "DEVICE", "MAC")
PLUMO_TRAFFIC_GAUGE(BRIDGE_TRAFFIC_TRANSMIT_ERRS_TOTAL, "plumo_bridge_traffic_transmit_errs_total",
                    "bridge traffic transmit errs total", "HOST", "VM", "DEVICE", "MAC")
PLUMO_TRAFFIC_GAUGE(BRIDGE_TRAFFIC_TRANSMIT_DROP_TOTAL, "plumo_bridge_traffic_transmit_drop_total",
                    "bridge traffic transmit drop total", "HOST", "VM", "DEVICE", "MAC")
PLUMO_TRAFFIC_GAUGE(SNAT_TRAFFIC_RECEIVE_BYTES_TOTAL, "plumo_snat_traffic_receive_bytes_total",
                    "snat traffic receive bytes total", "HOST", "VM", "MAC")
PLUMO_TRAFFIC_GAUGE(SNAT_TRAFFIC_TRANSMIT_BYTES_TOTAL, "plumo_snat_traffic_transmit_bytes_total",
                    "snat traffic transmit bytes total", "HOST", "VM", "MAC")

#undef PLUMO_TRAFFIC_GAUGE

void metrics(const std::vector<Domain>& domains) {
    using pkg::libvirt::NicTraffic;
    struct Bridge {
        GaugeFamily& family;
        double NicTraffic::*field;
    };
    // Obtained on every call, so the first pass registers all eight families even when it
    // finds no tenant VM.
    const std::array<Bridge, 8> bridge = {{
        {BRIDGE_TRAFFIC_RECEIVE_BYTES_TOTAL(), &NicTraffic::rx_bytes},
        {BRIDGE_TRAFFIC_RECEIVE_PACKETS_TOTAL(), &NicTraffic::rx_packets},
        {BRIDGE_TRAFFIC_RECEIVE_ERRS_TOTAL(), &NicTraffic::rx_errs},
        {BRIDGE_TRAFFIC_RECEIVE_DROP_TOTAL(), &NicTraffic::rx_drop},
        {BRIDGE_TRAFFIC_TRANSMIT_BYTES_TOTAL(), &NicTraffic::tx_bytes},
        {BRIDGE_TRAFFIC_TRANSMIT_PACKETS_TOTAL(), &NicTraffic::tx_packets},
        {BRIDGE_TRAFFIC_TRANSMIT_ERRS_TOTAL(), &NicTraffic::tx_errs},
        {BRIDGE_TRAFFIC_TRANSMIT_DROP_TOTAL(), &NicTraffic::tx_drop},
    }};
    const std::string& host = HOSTNAME();
    for (const Domain& domain : domains) {
        for (const Traffic& t : domain.traffics) {
            for (const Bridge& b : bridge) {
                b.family.with({host, domain.name, t.device, t.mac}).set(t.nic_traffic.*b.field);
            }
            if (t.snat_traffic != nullptr) {
                SNAT_TRAFFIC_RECEIVE_BYTES_TOTAL()
                    .with({host, domain.name, t.mac})
                    .set(t.snat_traffic->rx_bytes);
                SNAT_TRAFFIC_TRANSMIT_BYTES_TOTAL()
                    .with({host, domain.name, t.mac})
                    .set(t.snat_traffic->tx_bytes);
            }
        }
    }
}

}  // namespace plumo::collector::libvirt::traffic
