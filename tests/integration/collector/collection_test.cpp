#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "collector/libvirt/publish.hpp"
#include "collector/libvirt/spawn.hpp"
#include "collector/libvirt/ticker.hpp"
#include "host_name.hpp"
#include "metrics/registry.hpp"
#include "rabbitmq_broker.hpp"
#include "registry_reading.hpp"
#include "support.hpp"

namespace plumo::collector::libvirt {
namespace {

using namespace std::chrono_literals;
using pkg::helper::HostHelper;
using plumo::testing::eventually;
using plumo::testing::exposition;
using testing::amqp::Broker;
using testing::amqp::take_all;
using testing::amqp::take_at_least;

const std::string FIXTURE_URI = "test://" PLUMO_FIXTURES_DIR "/collector/host.xml";
const std::string HELPER = PLUMO_FIXTURES_DIR "/collector/vm_helper";

// A self-metric of the collection task for this host; nothing when it has no series.
std::optional<double> self_metric(const std::string& name) {
    return metrics::registry().find(name, {{"HOST", host_name()}});
}

double seconds_since_epoch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<pkg::amqp::AMQP> connect(const Broker& broker) {
    auto opened = pkg::amqp::AMQP::open(broker.endpoint());
    EXPECT_TRUE(opened);
    return opened ? *opened : nullptr;
}

TEST(Collection, OnePassSetsGaugesAndPublishesTheSameReadings) {
    Broker& broker = Broker::get();
    take_all();
    // Other suites of this program may have run passes over the same host before: what this
    // pass sets are the lines that were not on the page before it.
    const std::string before = exposition();

    PassContext context{{.helper = HostHelper(HELPER)}};
    spawn(connect(broker), FIXTURE_URI, context);
    ASSERT_TRUE(context.sender.wait_idle(10s));

    auto messages = take_at_least(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].property_flags, 0u);
    auto doc = nlohmann::json::parse(messages[0].body);
    EXPECT_EQ(doc["hostname"], host_name());
    // The tenant whose helper call failed is left out; the one without NICs is listed.
    // (The test driver does not promise an order, so look the domains up by name.)
    ASSERT_EQ(doc["domains"].size(), 2u);
    nlohmann::json web, db;
    for (const auto& d : doc["domains"]) (d["name"] == "i-web01" ? web : db) = d;
    EXPECT_EQ(db, nlohmann::json::parse(R"({"name":"i-db02","traffics":[]})"));
    const auto& traffics = web["traffics"];
    ASSERT_EQ(traffics.size(), 2u);
    EXPECT_EQ(traffics[0]["device"], "tap-web01-0");
    EXPECT_EQ(traffics[1]["device"], "tap-web01-1");
    EXPECT_EQ(traffics[1]["mac"], "02:00:00:00:00:02");
    // The fixture's router cannot be reached, so no NIC has static-NAT data.
    EXPECT_TRUE(traffics[0]["snat_traffic"].is_null());
    EXPECT_TRUE(traffics[1]["snat_traffic"].is_null());

    std::string page = exposition();
    for (const auto& t : traffics) {
        std::string series = "plumo_bridge_traffic_receive_bytes_total{DEVICE=\"" +
                             t["device"].get<std::string>() + "\",HOST=\"" + host_name() +
                             "\",MAC=\"" + t["mac"].get<std::string>() + "\",VM=\"i-web01\"} ";
        size_t at = page.find(series);
        ASSERT_NE(at, std::string::npos) << series << "\n" << page;
        double gauge = std::stod(page.substr(at + series.size()));
        EXPECT_EQ(gauge, t["nic_traffic"]["rx_bytes"].get<double>());
        EXPECT_EQ(before.find(page.substr(at, page.find('\n', at) + 1 - at)), std::string::npos);
    }
    EXPECT_NE(page.find("plumo_run_command_failed_total{CMD=\"" + HELPER +
                        " getNic 'i-broken'\",HOST=\"" + host_name() + "\"} 1\n"),
              std::string::npos)
        << page;
    EXPECT_NE(broker.log().find("] ERROR libvirt: run command \"" + HELPER +
                                " getNic 'i-broken'\" failed, error: \"no such domain\\n\""),
              std::string::npos)
        << broker.log();
}

TEST(Collection, TicksRunPassesAndABrokerCloseLeadsToAReconnect) {
    Broker& broker = Broker::get();
    take_all();
    TaskSettings settings;
    settings.amqp_endpoints = {broker.endpoint()};
    settings.libvirt_uri = FIXTURE_URI;
    settings.libvirt_ticker = 0;  // taken as one second
    settings.amqp_retry_max = 3;
    settings.amqp_retry_interval = 1;
    PassContext context{{.helper = HostHelper(HELPER)}};
    std::jthread task([&](std::stop_token stop) { run_collection(settings, context, stop); });

    std::this_thread::sleep_for(3500ms);
    ASSERT_TRUE(context.sender.wait_idle(10s));
    size_t before = take_all().size();
    EXPECT_GE(before, 2u);
    EXPECT_LE(before, 4u);

    ASSERT_EQ(broker.ctl({"close_all_connections", "test"}).exit_status, 0);
    std::this_thread::sleep_for(3500ms);
    ASSERT_TRUE(context.sender.wait_idle(10s));
    // The tick after the close reconnects instead of running a pass; passes then resume.
    EXPECT_GE(take_all().size(), 1u);
    task.request_stop();
}

// Start and end times, in seconds, of each pass as the helper saw its first call.

std::vector<std::pair<double, double>> pass_times(const std::filesystem::path& log) {
    std::vector<std::pair<double, double>> passes;
    std::istringstream in(testing::read_file(log));
    std::string what;
    double when = 0;
    while (in >> what >> when) {
        if (what == "start") passes.emplace_back(when, 0);
        if (what == "end" && !passes.empty()) passes.back().second = when;
    }
    return passes;
}

// Passes at a 1 s interval whose second pass takes `slow` seconds, until `wanted` passes
// have ended, with the seconds the task ran.
struct Overrun {
    std::vector<std::pair<double, double>> passes;
    double ran = 0;
};

Overrun run_with_a_slow_second_pass(MissedTicks missed, const char* slow, size_t wanted) {
    Broker& broker = Broker::get();
    testing::TempDir dir;
    const auto log = dir.path() / "passes.log";
    const auto helper = dir.path() / "vm_helper";
    testing::write_file(helper,
                        "#!/bin/bash\n"
                        "log=" +
                            log.string() +
                            "\n"
                            "if [ \"$1 $2\" = 'getNic i-web01' ]; then\n"
                            "  echo start $(date +%s.%N) >> $log\n"
                            "  n=$(grep -c start $log)\n"
                            "  [ $n -eq 2 ] && sleep " +
                            slow +
                            "\n"
                            "  echo end $(date +%s.%N) >> $log\n"
                            "fi\n"
                            "exec " +
                            HELPER + " \"$@\"\n");
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);

    TaskSettings settings;
    settings.amqp_endpoints = {broker.endpoint()};
    settings.libvirt_uri = FIXTURE_URI;
    settings.libvirt_ticker = 1;
    settings.amqp_retry_max = 1;
    PassContext context{
        {.helper = HostHelper(helper.string()), .options = {.missed_ticks = missed}}};
    const double started = seconds_since_epoch();
    std::jthread task([&](std::stop_token stop) { run_collection(settings, context, stop); });
    // The passes wanted, however long a loaded machine makes them take.
    const bool done = testing::eventually(
        [&] {
            auto so_far = pass_times(log);
            return so_far.size() >= wanted && so_far[wanted - 1].second > 0;
        },
        60s, 100ms);
    task.request_stop();
    task.join();
    Overrun overrun{pass_times(log), seconds_since_epoch() - started};
    EXPECT_TRUE(done);
    EXPECT_TRUE(context.sender.wait_idle(10s));
    take_all();
    for (size_t i = 1; i < overrun.passes.size(); ++i) {
        EXPECT_GE(overrun.passes[i].first, overrun.passes[i - 1].second)
            << "pass " << i << " overlaps";
    }
    // One pass per tick at most: the ticks fell due at t0+1, t0+2 ... until the task stopped.
    EXPECT_LE(static_cast<double>(overrun.passes.size()), overrun.ran) << "a tick run twice";
    return overrun;
}

TEST(Collection, ByDefaultTheTicksAnOverrunningPassMissedRunBackToBack) {
    // The second pass runs from t0+2 to just past t0+4: the ticks at t0+3 and t0+4 fell due.
    Overrun overrun = run_with_a_slow_second_pass(MissedTicks::count, "2.05", 5);
    const auto& passes = overrun.passes;
    ASSERT_GE(passes.size(), 5u);
    // Each of them gets a pass of its own, at once, one after the other; merged, the second
    // would wait for the tick at t0+5.
    EXPECT_LT(passes[2].first - passes[1].second, 0.3) << "the pass after the slow one waited";
    EXPECT_LT(passes[3].first - passes[2].second, 0.3) << "a missed tick was not made up for";
    // Over the run, one pass per elapsed interval (the last may still have been under way).
    EXPECT_GE(static_cast<double>(passes.size()) + 2, overrun.ran) << "ticks were dropped";
}

TEST(Collection, MergedMissedTicksAreOnePassAtOnceThenTheTicks) {
    // The ticks due at t0+3, t0+4 and t0+5 fall due during the slow pass (t0+2 to just past
    // t0+5.05).
    Overrun overrun = run_with_a_slow_second_pass(MissedTicks::merge, "3.05", 5);
    const auto& passes = overrun.passes;
    ASSERT_GE(passes.size(), 5u);
    // One pass stands for all three and starts at once, ...
    EXPECT_LT(passes[2].first - passes[1].second, 0.8) << "the pass after the slow one waited";
    // ... and the next waits for the tick at t0+6, most of a second later, where the missed
    // ticks made up for one by one would start it at once.
    EXPECT_GT(passes[3].first - passes[2].second, 0.3) << "a missed tick was made up for";
    EXPECT_GT(passes[4].first - passes[3].second, 0.3);
}

// Only passes that reached the gauges count: one whose hypervisor cannot be opened leaves the
// pass count and the last pass's time alone.
TEST(Collection, SelfMetricsCountAndTimeThePassesThatReachedTheGauges) {
    Broker& broker = Broker::get();
    struct Case {
        std::string libvirt_uri;
        bool reaches_gauges;
    };
    for (const Case& c : {Case{FIXTURE_URI, true}, Case{"qemu+tcp://127.0.0.1:1/system", false}}) {
        SCOPED_TRACE(c.libvirt_uri);
        TaskSettings settings;
        settings.amqp_endpoints = {broker.endpoint()};
        settings.libvirt_uri = c.libvirt_uri;
        settings.libvirt_ticker = 1;
        settings.amqp_retry_max = 1;
        PassContext context{{.helper = HostHelper(HELPER)}};
        const double passes = self_metric("plumo_collection_passes_total").value_or(0);
        const double last = self_metric("plumo_collection_last_pass_timestamp_seconds").value_or(0);
        std::jthread task([&](std::stop_token stop) { run_collection(settings, context, stop); });
        // Registered at the start, before the first pass (due one second after the connection).
        ASSERT_TRUE(
            eventually([] { return self_metric("plumo_collection_running") == 1.0; }, 500ms));
        EXPECT_EQ(self_metric("plumo_collection_passes_total"), passes);
        EXPECT_EQ(self_metric("plumo_collection_last_pass_timestamp_seconds"), last);
        EXPECT_TRUE(self_metric("plumo_collection_last_pass_duration_seconds"));

        std::this_thread::sleep_for(3500ms);
        const double now = seconds_since_epoch();
        const double counted = *self_metric("plumo_collection_passes_total") - passes;
        const double ended = *self_metric("plumo_collection_last_pass_timestamp_seconds");
        const double took = *self_metric("plumo_collection_last_pass_duration_seconds");
        task.request_stop();
        task.join();
        EXPECT_EQ(self_metric("plumo_collection_running"), 0);
        ASSERT_TRUE(context.sender.wait_idle(10s));
        take_all();
        if (c.reaches_gauges) {
            EXPECT_GE(counted, 2);
            EXPECT_LE(counted, 4);
            EXPECT_GT(ended, now - 1.5);  // passes end every second
            EXPECT_LE(ended, now);
            EXPECT_GT(took, 0);
            EXPECT_LT(took, 1);
        } else {
            EXPECT_EQ(counted, 0);
            EXPECT_EQ(ended, last);
        }
    }
}

TEST(Collection, RetryBudgetEndsTheTaskAfterTheLastFailedAttempt) {
    Broker& broker = Broker::get();
    TaskSettings settings;
    settings.amqp_endpoints = {
        broker.endpoint(testing::amqp::PASSWORD, testing::amqp::VHOST, testing::free_port())};
    settings.libvirt_uri = FIXTURE_URI;
    settings.amqp_retry_max = 3;
    settings.amqp_retry_interval = 1;
    auto started = std::chrono::steady_clock::now();
    PassContext context;
    std::jthread task([&] { run_collection(settings, context, {}); });
    // Running while it retries; stopped for good once the budget is spent.
    EXPECT_TRUE(eventually([] { return self_metric("plumo_collection_running") == 1.0; }, 500ms));
    task.join();
    EXPECT_EQ(self_metric("plumo_collection_running"), 0);
    auto took = std::chrono::steady_clock::now() - started;
    // Three attempts with a pause after the first two only.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 3s);
    std::string page = exposition();
    EXPECT_NE(page.find("plumo_connect_amqp_failed_total{HOST=\"" + host_name() + "\"} 3\n"),
              std::string::npos)
        << page;
}

}  // namespace
}  // namespace plumo::collector::libvirt
