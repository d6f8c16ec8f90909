#include "families.hpp"

#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "metrics/registry.hpp"
#include "naming.hpp"

namespace plumo::bench {
namespace {

constexpr const char* HOST = "hv-rack12-node07.dc1.example.net";

struct FamilyText {
    const char* name;
    const char* help;
};

constexpr std::array<FamilyText, 10> FAMILIES{{
    {"plumo_bridge_traffic_receive_bytes_total", "bridge traffic receive bytes total"},
    {"plumo_bridge_traffic_receive_packets_total", "bridge traffic receive packets total"},
    {"plumo_bridge_traffic_receive_errs_total", "bridge traffic receive errs total"},
    {"plumo_bridge_traffic_receive_drop_total", "bridge traffic receive drop total"},
    {"plumo_bridge_traffic_transmit_bytes_total", "bridge traffic transmit bytes total"},
    {"plumo_bridge_traffic_transmit_packets_total", "bridge traffic transmit packets total"},
    {"plumo_bridge_traffic_transmit_errs_total", "bridge traffic transmit errs total"},
    {"plumo_bridge_traffic_transmit_drop_total", "bridge traffic transmit drop total"},
    {"plumo_snat_traffic_receive_bytes_total", "snat traffic receive bytes total"},
    {"plumo_snat_traffic_transmit_bytes_total", "snat traffic transmit bytes total"},
}};
constexpr size_t BRIDGE = 8;  // the first eight have a DEVICE label, the static-NAT two not

struct Series {
    size_t family;
    std::string_view vm, device, mac;
    double value;
};

void for_each_series(size_t vms, const std::function<void(const Series&)>& sink) {
    for (size_t vm = 0; vm < vms; ++vm) {
        std::string name = tenant_name(vm);
        for (size_t nic = 0; nic < 2; ++nic) {
            std::string device = device_name(tenant_id(vm), nic);
            std::string mac = bench::mac(tenant_id(vm), nic);
            // Byte counters in the gigabytes, packet counters in the millions, errors rare.
            double seed = static_cast<double>(vm * 2 + nic + 1);
            std::array<double, BRIDGE> values{
                seed * 7'919'333.0, seed * 6'151.0,      0.0, seed * 3.0, seed * 11'003'771.0,
                seed * 8'231.0,     vm % 97 ? 0.0 : 1.0, 0.0};
            for (size_t f = 0; f < BRIDGE; ++f) sink({f, name, device, mac, values[f]});
            if ((vm * 2 + nic) % 9 < 4) {
                sink({BRIDGE, name, {}, mac, seed * 1'234'567.0});
                sink({BRIDGE + 1, name, {}, mac, seed * 2'345'678.0});
            }
        }
    }
}

std::vector<std::string> label_names(size_t family) {
    if (family < BRIDGE) return {"HOST", "VM", "DEVICE", "MAC"};
    return {"HOST", "VM", "MAC"};
}

prometheus::Registry& reference_registry() {
    static prometheus::Registry registry;
    return registry;
}

}  // namespace

void set_traffic_gauges(size_t vms) {
    static const auto families = [] {
        std::vector<std::unique_ptr<metrics::GaugeFamily>> all;
        for (size_t f = 0; f < FAMILIES.size(); ++f) {
            all.push_back(std::make_unique<metrics::GaugeFamily>(FAMILIES[f].name, FAMILIES[f].help,
                                                                 label_names(f)));
        }
        return all;
    }();
    for_each_series(vms, [&](const Series& s) {
        auto& family = *families[s.family];
        if (s.family < BRIDGE) {
            family.with({HOST, s.vm, s.device, s.mac}).set(s.value);
        } else {
            family.with({HOST, s.vm, s.mac}).set(s.value);
        }
    });
}

std::vector<prometheus::MetricFamily> reference_families(size_t vms) {
    std::vector<prometheus::Family<prometheus::Gauge>*> families;
    for (const auto& text : FAMILIES) {
        families.push_back(&prometheus::BuildGauge().Name(text.name).Help(text.help).Register(
            reference_registry()));
    }
    for_each_series(vms, [&](const Series& s) {
        prometheus::Labels labels{
            {"HOST", HOST}, {"VM", std::string(s.vm)}, {"MAC", std::string(s.mac)}};
        if (s.family < BRIDGE) labels.emplace("DEVICE", std::string(s.device));
        families[s.family]->Add(labels).Set(s.value);
    });
    return gather_reference();
}

std::vector<prometheus::MetricFamily> gather_reference() {
    return reference_registry().Collect();
}

}  // namespace plumo::bench
