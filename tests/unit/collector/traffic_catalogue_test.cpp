#include "collector/libvirt/traffic_catalogue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plumo::collector::libvirt::traffic {
namespace {

// The names that dashboards, alert rules and billing's queries are written against, spelled
// out here once rather than taken from the catalogue under test: a renamed or swapped gauge,
// or a counter wired to the wrong field, fails below. Each field of the record holds a value
// of its own, so the row's field is checked too.
struct Row {
    std::string key;
    double value;
    std::string gauge;
    std::string help;
};

template <typename Record, size_t N>
void expect_rows(const std::array<Counter<Record>, N>& counters, const Record& record,
                 const std::vector<Row>& rows, const std::vector<std::string>& labels) {
    ASSERT_EQ(counters.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].gauge);
        EXPECT_EQ(counters[i].key, rows[i].key);
        EXPECT_EQ(record.*counters[i].field, rows[i].value);
        EXPECT_EQ(counters[i].gauge.name, rows[i].gauge);
        EXPECT_EQ(counters[i].gauge.help, rows[i].help);
        EXPECT_EQ(std::vector<std::string>(counters[i].gauge.labels.begin(),
                                           counters[i].gauge.labels.end()),
                  labels);
    }
}

TEST(TrafficCatalogue, GaugeNamesKeysAndFieldsAreThePublishedOnes) {
    NicTraffic nic;
    nic.rx_bytes = 1;
    nic.rx_packets = 2;
    nic.rx_errs = 3;
    nic.rx_drop = 4;
    nic.tx_bytes = 5;
    nic.tx_packets = 6;
    nic.tx_errs = 7;
    nic.tx_drop = 8;
    expect_rows(NIC_COUNTERS, nic,
                {
                    {"rx_bytes", 1, "plumo_bridge_traffic_receive_bytes_total",
                     "bridge traffic receive bytes total"},
                    {"rx_packets", 2, "plumo_bridge_traffic_receive_packets_total",
                     "bridge traffic receive packets total"},
                    {"rx_errs", 3, "plumo_bridge_traffic_receive_errs_total",
                     "bridge traffic receive errs total"},
                    {"rx_drop", 4, "plumo_bridge_traffic_receive_drop_total",
                     "bridge traffic receive drop total"},
                    {"tx_bytes", 5, "plumo_bridge_traffic_transmit_bytes_total",
                     "bridge traffic transmit bytes total"},
                    {"tx_packets", 6, "plumo_bridge_traffic_transmit_packets_total",
                     "bridge traffic transmit packets total"},
                    {"tx_errs", 7, "plumo_bridge_traffic_transmit_errs_total",
                     "bridge traffic transmit errs total"},
                    {"tx_drop", 8, "plumo_bridge_traffic_transmit_drop_total",
                     "bridge traffic transmit drop total"},
                },
                {"HOST", "VM", "DEVICE", "MAC"});

    SNatTraffic snat;
    snat.rx_bytes = 1;
    snat.tx_bytes = 2;
    expect_rows(SNAT_COUNTERS, snat,
                {
                    {"rx_bytes", 1, "plumo_snat_traffic_receive_bytes_total",
                     "snat traffic receive bytes total"},
                    {"tx_bytes", 2, "plumo_snat_traffic_transmit_bytes_total",
                     "snat traffic transmit bytes total"},
                },
                {"HOST", "VM", "MAC"});
}

}  // namespace
}  // namespace plumo::collector::libvirt::traffic
