#include <gtest/gtest.h>

#include <limits>

#include "metrics/encoder.hpp"
#include "metrics/process_metrics.hpp"
#include "metrics/registry.hpp"

namespace plumo::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

ClientMetric series(std::vector<std::pair<std::string, std::string>> labels, double value,
                    MetricType type = MetricType::Gauge) {
    ClientMetric m;
    for (auto& [n, v] : labels) m.label.push_back({n, v});
    (type == MetricType::Counter ? m.counter.value : m.gauge.value) = value;
    return m;
}

std::string encoded(const std::vector<MetricFamily>& families) {
    std::string out;
    auto error = encode(families, out);
    EXPECT_FALSE(error.has_value()) << *error;
    return out;
}

TEST(Encoder, OrdersFamiliesLabelsAndSeries) {
    std::vector<MetricFamily> families = {
        {"plumo_z", "z help", MetricType::Gauge, {series({}, 1)}},
        {"plumo_empty", "never shown", MetricType::Gauge, {}},
        {"plumo_a",
         "a help",
         MetricType::Counter,
         {series({{"HOST", "h2"}, {"CMD", "b"}}, 3, MetricType::Counter),
          series({{"HOST", "h1"}, {"CMD", "b"}}, 1, MetricType::Counter),
          series({{"HOST", "h9"}, {"CMD", "a"}}, 2, MetricType::Counter)}},
    };
    EXPECT_EQ(encoded(families),
              "# HELP plumo_a a help\n"
              "# TYPE plumo_a counter\n"
              "plumo_a{CMD=\"a\",HOST=\"h9\"} 2\n"
              "plumo_a{CMD=\"b\",HOST=\"h1\"} 1\n"
              "plumo_a{CMD=\"b\",HOST=\"h2\"} 3\n"
              "# HELP plumo_z z help\n"
              "# TYPE plumo_z gauge\n"
              "plumo_z 1\n");
}

TEST(Encoder, EscapesHelpAndLabelValuesAndLaysOutNumbers) {
    std::vector<MetricFamily> families = {
        {"m",
         "back\\slash\nnew \"quote\"",
         MetricType::Gauge,
         {series({{"VM", "a\"b\\c\nd"}}, 123456789012345678901.0), series({{"VM", "b"}}, 1.5e-7),
          series({{"VM", "c"}}, std::numeric_limits<double>::quiet_NaN()),
          series({{"VM", "d"}}, -std::numeric_limits<double>::infinity()),
          series({{"VM", "e"}}, -1)}},
    };
    EXPECT_EQ(encoded(families),
              "# HELP m back\\\\slash\\nnew \"quote\"\n"
              "# TYPE m gauge\n"
              "m{VM=\"a\\\"b\\\\c\\nd\"} 123456789012345680000\n"
              "m{VM=\"b\"} 0.00000015\n"
              "m{VM=\"c\"} NaN\n"
              "m{VM=\"d\"} -Inf\n"
              "m{VM=\"e\"} -1\n");
}

TEST(Encoder, RefusesWhatTheFormatCannotCarry) {
    std::string out;
    for (const auto& family : std::vector<MetricFamily>{
             {"bad name", "", MetricType::Gauge, {series({}, 1)}},
             {"ok", "", MetricType::Gauge, {series({{"bad-label", "x"}}, 1)}},
             {"ok", "", MetricType::Summary, {series({}, 1)}},
         }) {
        EXPECT_TRUE(encode({family}, out).has_value()) << family.name;
    }
}

TEST(Registry, FixedLabelFamiliesAndProcessMetrics) {
    GaugeFamily family("plumo_test_gauge", "test gauge", {"HOST", "VM", "DEVICE", "MAC"});
    family.with({"h", "i-1", "tap0", "02:00"}).Set(250);
    family.with({"h", "i-1", "tap0", "02:00"}).Set(100);  // set, never accumulated
    std::string out = encoded(gather());
    EXPECT_NE(
        out.find("plumo_test_gauge{DEVICE=\"tap0\",HOST=\"h\",MAC=\"02:00\",VM=\"i-1\"} 100\n"),
        std::string::npos)
        << out;
    for (const char* name :
         {"process_cpu_seconds_total counter", "process_open_fds gauge", "process_max_fds gauge",
          "process_virtual_memory_bytes gauge", "process_resident_memory_bytes gauge",
          "process_start_time_seconds gauge", "process_threads gauge"}) {
        EXPECT_NE(out.find(std::string("# TYPE ") + name + "\n"), std::string::npos) << name;
    }
    EXPECT_NE(out.find("# HELP process_start_time_seconds Start time of the process since unix "
                       "epoch in seconds.\n"),
              std::string::npos);
}

TEST(RegistryDeathTest, WrongLabelCountIsFatal) {
    EXPECT_EXIT(
        {
            CounterFamily family("plumo_test_counter", "x", {"HOST", "VM"});
            family.with({"only-host"}).Increment();
        },
        ::testing::ExitedWithCode(70), "");
}

}  // namespace
}  // namespace plumo::metrics
