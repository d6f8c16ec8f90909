#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include "encoded.hpp"
#include "metrics/encoder.hpp"
#include "metrics/process_metrics.hpp"
#include "metrics/registry.hpp"

namespace plumo::metrics {
namespace {

TEST(Encoder, OrdersFamiliesLabelsAndSeries) {
    Registry registry;
    GaugeFamily("plumo_z", "z help", {}, registry).with({}).set(1);
    GaugeFamily("plumo_empty", "never shown", {"VM"}, registry);
    CounterFamily a("plumo_a", "a help", {"HOST", "CMD"}, registry);
    a.with({"h2", "b"}).increment(3);
    a.with({"h1", "b"}).increment();
    a.with({"h9", "a"}).increment(2);
    EXPECT_EQ(encoded(registry),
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
    Registry registry;
    GaugeFamily m("m", "back\\slash\nnew \"quote\"", {"VM"}, registry);
    m.with({"a\"b\\c\nd"}).set(123456789012345678901.0);
    m.with({"b"}).set(1.5e-7);
    m.with({"c"}).set(std::numeric_limits<double>::quiet_NaN());
    m.with({"d"}).set(-std::numeric_limits<double>::infinity());
    m.with({"e"}).set(-1);
    EXPECT_EQ(encoded(registry),
              "# HELP m back\\\\slash\\nnew \"quote\"\n"
              "# TYPE m gauge\n"
              "m{VM=\"a\\\"b\\\\c\\nd\"} 123456789012345680000\n"
              "m{VM=\"b\"} 0.00000015\n"
              "m{VM=\"c\"} NaN\n"
              "m{VM=\"d\"} -Inf\n"
              "m{VM=\"e\"} -1\n");
}

TEST(Encoder, RefusesWhatTheFormatCannotCarry) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"bad name", {}},
        {"ok", {"bad-label"}},
        {"ok", {"__reserved"}},
        {"ok", {"VM", "VM"}},
    };
    for (const auto& [name, labels] : cases) {
        Registry registry;
        GaugeFamily family(name, "", labels, registry);
        family.with(std::vector<std::string>(labels.size(), "x")).set(1);
        std::string out;
        EXPECT_TRUE(encode(registry, out).has_value()) << name << " " << labels.size();
    }
}

// Label values are kept once per registry: series of different families that share a value
// read it back correctly, and a series found again is the same series.
TEST(Registry, SeriesAreFoundBySharedLabelValues) {
    Registry registry;
    GaugeFamily rx("rx", "", {"HOST", "VM"}, registry);
    GaugeFamily tx("tx", "", {"VM", "HOST"}, registry);
    rx.with({"h", "i-1"}).set(1);
    tx.with({"i-1", "h"}).set(2);
    rx.with({"h", "i-2"}).set(3);
    EXPECT_EQ(&rx.with({"h", "i-1"}), &rx.with(std::vector<std::string>{"h", "i-1"}));
    EXPECT_EQ(rx.with({"h", "i-1"}).value(), 1);
    EXPECT_EQ(tx.with({"i-1", "h"}).value(), 2);
    EXPECT_EQ(
        encoded(registry),
        "# HELP rx \n# TYPE rx gauge\nrx{HOST=\"h\",VM=\"i-1\"} 1\nrx{HOST=\"h\",VM=\"i-2\"} 3\n"
        "# HELP tx \n# TYPE tx gauge\ntx{HOST=\"h\",VM=\"i-1\"} 2\n");
    // The same family registered again is the same family.
    GaugeFamily again("rx", "", {"HOST", "VM"}, registry);
    EXPECT_EQ(again.with({"h", "i-2"}).value(), 3);
}

// Removing series by one label's values: the matching series of that family go, the others
// and other families stay, and a label value goes once no series of any family holds it.
TEST(Registry, RemovedSeriesTakeTheLabelValuesOnlyTheyHeld) {
    Registry registry;
    GaugeFamily rx("rx", "", {"HOST", "VM", "DEVICE"}, registry);
    GaugeFamily nat("nat", "", {"VM", "HOST"}, registry);
    rx.with({"h", "i-1", "tap0"}).set(1);
    rx.with({"h", "i-1", "tap1"}).set(2);
    rx.with({"h", "i-2", "tap2"}).set(3);
    nat.with({"i-1", "h"}).set(4);
    EXPECT_EQ(registry.label_value_count(), 6u);

    const std::vector<std::string> gone = {"i-1", "i-9"};
    EXPECT_EQ(rx.remove("VM", gone), 2u);
    EXPECT_EQ(encoded(registry),
              "# HELP nat \n# TYPE nat gauge\nnat{HOST=\"h\",VM=\"i-1\"} 4\n"
              "# HELP rx \n# TYPE rx gauge\nrx{DEVICE=\"tap2\",HOST=\"h\",VM=\"i-2\"} 3\n");
    EXPECT_EQ(registry.label_value_count(), 4u);  // tap0 and tap1; nat still holds i-1
    EXPECT_EQ(nat.remove("VM", gone), 1u);
    EXPECT_EQ(registry.label_value_count(), 3u);
    EXPECT_FALSE(registry.find("nat", {{"VM", "i-1"}, {"HOST", "h"}}));
    EXPECT_EQ(encoded(registry),
              "# HELP rx \n# TYPE rx gauge\nrx{DEVICE=\"tap2\",HOST=\"h\",VM=\"i-2\"} 3\n");

    // Written again, a removed series starts afresh; a value that is a label value elsewhere
    // (the host) but not of the label asked for removes nothing.
    EXPECT_EQ(rx.with({"h", "i-1", "tap0"}).value(), 0);
    const std::vector<std::string> host = {"h"};
    EXPECT_EQ(rx.remove("VM", host), 0u);
    EXPECT_EQ(rx.remove("HOST", host), 2u);
    EXPECT_EQ(registry.label_value_count(), 0u);
    EXPECT_EQ(encoded(registry), "");
}

// Passes add series while scrapes write the page.
TEST(Registry, SeriesAddedWhileEncoding) {
    Registry registry;
    GaugeFamily family("g", "", {"VM"}, registry);
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) family.with({std::to_string(i)}).set(i);
    });
    for (int i = 0; i < 50; ++i) encoded(registry);
    writer.join();
    std::string out = encoded(registry);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 20002);
    EXPECT_NE(out.find("g{VM=\"19999\"} 19999\n"), std::string::npos);
}

TEST(Registry, ProcessMetricsAreInTheirOwnRegistry) {
    update_process_metrics();
    std::string out = encoded(process_registry());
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

// Every write moves the generation, so that a page encoded before it is known to be stale;
// reading does not.
TEST(Registry, EveryWriteAdvancesTheGeneration) {
    Registry registry;
    GaugeFamily gauge("g", "", {"VM"}, registry);
    CounterFamily counter("c", "", {}, registry);
    Metric& series = gauge.with({"a"});
    Metric& count = counter.with({});
    const std::pair<const char*, std::function<void()>> writes[] = {
        {"new family", [&] { GaugeFamily("h", "", {}, registry); }},
        {"new series", [&] { gauge.with({"b"}); }},
        {"gauge set", [&] { series.set(2); }},
        {"gauge set to the same value", [&] { series.set(2); }},
        {"counter incremented", [&] { count.increment(); }},
        {"series removed", [&] { gauge.remove("VM", std::vector<std::string>{"b"}); }},
    };
    for (const auto& [what, write] : writes) {
        uint64_t before = registry.generation();
        write();
        EXPECT_GT(registry.generation(), before) << what;
    }
    uint64_t before = registry.generation();
    gauge.with({"a"});
    GaugeFamily again("g", "", {"VM"}, registry);
    registry.find("g", {{"VM", "a"}});
    encoded(registry);
    gauge.remove("VM", std::vector<std::string>{"b", "never"});
    EXPECT_EQ(registry.generation(), before);
}

TEST(RegistryDeathTest, WrongLabelCountARedefinedFamilyOrAnUnknownLabelIsFatal) {
    EXPECT_EXIT(
        {
            CounterFamily family("plumo_test_counter", "x", {"HOST", "VM"});
            family.with({"only-host"}).increment();
        },
        ::testing::ExitedWithCode(70), "");
    EXPECT_EXIT(
        {
            Registry registry;
            CounterFamily family("plumo_twice", "x", {"HOST"}, registry);
            GaugeFamily other("plumo_twice", "x", {"HOST"}, registry);
        },
        ::testing::ExitedWithCode(70), "");
    EXPECT_EXIT(
        {
            Registry registry;
            GaugeFamily family("plumo_gauge", "x", {"HOST"}, registry);
            family.remove("VM", std::vector<std::string>{"i-1"});
        },
        ::testing::ExitedWithCode(70), "");
}

}  // namespace
}  // namespace plumo::metrics
