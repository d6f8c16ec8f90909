#include "families.hpp"

#include <array>
#include <string>

#include "metrics/registry.hpp"
#include "naming.hpp"

namespace plumo::bench {
namespace {

using metrics::GaugeFamily;

constexpr const char* HOST = "hv-rack12-node07.dc1.example.net";

std::array<GaugeFamily, 8>& bridge() {
    static std::array<GaugeFamily, 8> families{
        GaugeFamily{"plumo_bridge_traffic_receive_bytes_total",
                    "bridge traffic receive bytes total",
                    {"HOST", "VM", "DEVICE", "MAC"}},
        GaugeFamily{"plumo_bridge_traffic_receive_packets_total",
                    "bridge traffic receive packets total",
                    {"HOST", "VM", "DEVICE", "MAC"}},
        GaugeFamily{"plumo_bridge_traffic_receive_errs_total",
                    "bridge traffic receive errs total",
                    {"HOST", "VM", "DEVICE", "MAC"}},
        GaugeFamily{"plumo_bridge_traffic_receive_drop_total",
                    "bridge traffic receive drop total",
                    {"HOST", "VM", "DEVICE", "MAC"}},
        GaugeFamily{"plumo_bridge_traffic_transmit_bytes_total",
                    "bridge traffic transmit bytes total",
                    {"HOST", "VM", "DEVICE", "MAC"}},
        GaugeFamily{"plumo_bridge_traffic_transmit_packets_total",
                    "bridge traffic transmit packets total",
                    {"HOST", "VM", "DEVICE", "MAC"}},
        GaugeFamily{"plumo_bridge_traffic_transmit_errs_total",
                    "bridge traffic transmit errs total",
                    {"HOST", "VM", "DEVICE", "MAC"}},
        GaugeFamily{"plumo_bridge_traffic_transmit_drop_total",
                    "bridge traffic transmit drop total",
                    {"HOST", "VM", "DEVICE", "MAC"}},
    };
    return families;
}

std::array<GaugeFamily, 2>& snat() {
    static std::array<GaugeFamily, 2> families{
        GaugeFamily{"plumo_snat_traffic_receive_bytes_total",
                    "snat traffic receive bytes total",
                    {"HOST", "VM", "MAC"}},
        GaugeFamily{"plumo_snat_traffic_transmit_bytes_total",
                    "snat traffic transmit bytes total",
                    {"HOST", "VM", "MAC"}},
    };
    return families;
}

}  // namespace

void set_traffic_gauges(size_t vms) {
    for (size_t vm = 0; vm < vms; ++vm) {
        std::string name = tenant_name(vm);
        for (size_t nic = 0; nic < 2; ++nic) {
            std::string device = device_name(tenant_id(vm), nic);
            std::string mac = bench::mac(tenant_id(vm), nic);
            // Byte counters in the gigabytes, packet counters in the millions, errors rare.
            double seed = static_cast<double>(vm * 2 + nic + 1);
            std::array<double, 8> values{
                seed * 7'919'333.0, seed * 6'151.0,      0.0, seed * 3.0, seed * 11'003'771.0,
                seed * 8'231.0,     vm % 97 ? 0.0 : 1.0, 0.0};
            for (size_t f = 0; f < 8; ++f) {
                bridge()[f].with({HOST, name, device, mac}).Set(values[f]);
            }
            if ((vm * 2 + nic) % 9 < 4) {
                snat()[0].with({HOST, name, mac}).Set(seed * 1'234'567.0);
                snat()[1].with({HOST, name, mac}).Set(seed * 2'345'678.0);
            }
        }
    }
}

std::vector<prometheus::MetricFamily> traffic_families(size_t vms) {
    set_traffic_gauges(vms);
    return metrics::registry().Collect();
}

}  // namespace plumo::bench
