#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "collector/libvirt/traffic_document.hpp"
#include "collector/libvirt/traffic_metrics.hpp"
#include "host_name.hpp"
#include "registry_reading.hpp"

namespace plumo::collector::libvirt::traffic {
namespace {

using plumo::testing::exposition;

std::string number(double v) {
    std::string out;
    append_json_number(out, v);
    return out;
}

TEST(TrafficDocument, NumberLayout) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},
        {3.0, "3.0"},
        {1048576.0, "1048576.0"},
        {12.5, "12.5"},
        {0.00125, "0.00125"},
        {0.00001, "0.00001"},
        {1.5e-7, "1.5e-7"},
        {1e16, "1e16"},
        {9999999999999998.0, "9999999999999998.0"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {-1.0, "-1.0"},
        {-0.5, "-0.5"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(number(value), text) << value;
}

TEST(TrafficDocument, EveryFiniteNumberReadsBackTheSame) {
    std::mt19937_64 random(20261214);
    for (int i = 0; i < 200000; ++i) {
        double value = std::bit_cast<double>(random());
        if (!std::isfinite(value)) continue;
        std::string text = number(value);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
        ASSERT_EQ(text.find_first_of("+E"), std::string::npos) << text;
    }
}

TEST(TrafficDocument, StringEscapes) {
    std::string out;
    append_json_string(out, "q\"b\\s/\b\t\n\f\r\x01\x1f \xC3\xA9");
    EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f \xC3\xA9\"");
}

TEST(TrafficDocument, WholeDocumentBytes) {
    EXPECT_EQ(serialize_report("kvm-host-01", {}), "{\"hostname\":\"kvm-host-01\",\"domains\":[]}");

    SNatTraffic snat{20480, 10240};
    std::vector<Domain> domains = {
        {"i-web01",
         {{"02:00:00:00:00:01", "vnet0", NicTraffic{1048576, 812, 0, 0, 524288, 640, 0, 2}, &snat},
          {"02:00:00:00:00:02", "vnet1", NicTraffic{}, nullptr}}},
        {"i-db02", {}},
    };
    const std::string expected =
        "{\"hostname\":\"kvm-host-01\",\"domains\":["
        "{\"name\":\"i-web01\",\"traffics\":["
        "{\"mac\":\"02:00:00:00:00:01\",\"device\":\"vnet0\","
        "\"nic_traffic\":{\"rx_bytes\":1048576.0,\"rx_packets\":812.0,\"rx_errs\":0.0,"
        "\"rx_drop\":0.0,\"tx_bytes\":524288.0,\"tx_packets\":640.0,\"tx_errs\":0.0,"
        "\"tx_drop\":2.0},\"snat_traffic\":{\"rx_bytes\":20480.0,\"tx_bytes\":10240.0}},"
        "{\"mac\":\"02:00:00:00:00:02\",\"device\":\"vnet1\","
        "\"nic_traffic\":{\"rx_bytes\":0.0,\"rx_packets\":0.0,\"rx_errs\":0.0,\"rx_drop\":0.0,"
        "\"tx_bytes\":0.0,\"tx_packets\":0.0,\"tx_errs\":0.0,\"tx_drop\":0.0},"
        "\"snat_traffic\":null}]},"
        "{\"name\":\"i-db02\",\"traffics\":[]}]}";
    std::string document = serialize_report("kvm-host-01", domains);
    EXPECT_EQ(document, expected);
    auto parsed = nlohmann::json::parse(document);
    EXPECT_EQ(parsed["domains"][0]["traffics"][0]["nic_traffic"]["tx_drop"], 2.0);
}

TEST(TrafficGauges, FamiliesAppearWhenFirstNeededAndValuesAreReplaced) {
    EXPECT_EQ(exposition().find("plumo_bridge_traffic_"), std::string::npos);
    metrics({});
    // Registered but without series: still nothing on the page.
    EXPECT_EQ(exposition().find("plumo_bridge_traffic_"), std::string::npos);

    NicTraffic first{100, 1, 0, 0, 250, 2, 0, -1};
    std::vector<Domain> pass = {
        {"i-1", {{"02:aa", "tap0", first, nullptr}, {"02:bb", "tap1", first, nullptr}}}};
    metrics(pass);
    std::string page = exposition();
    const std::string host = host_name();
    EXPECT_NE(page.find("plumo_bridge_traffic_receive_bytes_total{DEVICE=\"tap0\",HOST=\"" + host +
                        "\",MAC=\"02:aa\",VM=\"i-1\"} 100\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("plumo_bridge_traffic_transmit_drop_total{DEVICE=\"tap1\",HOST=\"" + host +
                        "\",MAC=\"02:bb\",VM=\"i-1\"} -1\n"),
              std::string::npos);
    EXPECT_EQ(page.find("plumo_snat_traffic_"), std::string::npos);

    SNatTraffic snat{7, 9};
    pass[0].traffics[0].nic_traffic.rx_bytes = 5;  // counter restarted: the gauge goes down
    pass[0].traffics[0].snat_traffic = &snat;
    pass[0].traffics.pop_back();  // a NIC missing from a pass keeps its last value
    metrics(pass);
    page = exposition();
    EXPECT_NE(page.find("VM=\"i-1\"} 5\n"), std::string::npos);
    EXPECT_NE(page.find("plumo_bridge_traffic_receive_bytes_total{DEVICE=\"tap1\",HOST=\"" + host +
                        "\",MAC=\"02:bb\",VM=\"i-1\"} 100\n"),
              std::string::npos);
    EXPECT_NE(page.find("plumo_snat_traffic_receive_bytes_total{HOST=\"" + host +
                        "\",MAC=\"02:aa\",VM=\"i-1\"} 7\n"),
              std::string::npos);
    EXPECT_NE(page.find("plumo_snat_traffic_transmit_bytes_total{HOST=\"" + host +
                        "\",MAC=\"02:aa\",VM=\"i-1\"} 9\n"),
              std::string::npos);
}

}  // namespace
}  // namespace plumo::collector::libvirt::traffic
