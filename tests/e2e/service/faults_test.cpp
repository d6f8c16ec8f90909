#include <signal.h>

#include <thread>

#include "host_fixture.hpp"
#include "scrapers.hpp"

namespace plumo::e2e {
namespace {

using plumo::testing::read_file;
using plumo::testing::run_process;
using Clock = std::chrono::steady_clock;

class Faults : public Host {
  protected:
    // Waits for a document that satisfies `wanted`, taking every document off the queue.
    std::optional<nlohmann::json> await_document(
        const std::function<bool(const nlohmann::json&)>& wanted,
        std::chrono::milliseconds timeout) {
        std::optional<nlohmann::json> found;
        eventually(
            [&] {
                for (auto& doc : world().take_documents()) {
                    if (wanted(doc)) found = std::move(doc);
                }
                return found.has_value();
            },
            timeout, 500ms);
        return found;
    }

    // A document in which i-web01's first NIC shows `packets` sent by the host side.
    std::optional<nlohmann::json> await_web_packets(double packets,
                                                    std::chrono::milliseconds timeout) {
        return await_document(
            [&](const nlohmann::json& doc) {
                const nlohmann::json* t = find_traffic(doc, "i-web01", WEB_A);
                return t != nullptr && t->at("nic_traffic")["tx_packets"] == packets;
            },
            timeout);
    }

    double web_packets() {
        return value(metrics(), bridge("tx_packets", "i-web01", 'a', WEB_A)).value_or(-1);
    }

    void expect_no_problems(const Scrapers::Report& report) {
        EXPECT_GT(report.admitted, 10);
        EXPECT_GT(report.refused, 10);
        for (const auto& p : report.problems) ADD_FAILURE() << p;
    }
};

TEST_F(Faults, BrokerAndHypervisorOutagesLoseNothingThatIsKept) {
    ASSERT_NO_FATAL_FAILURE(world().start_service());
    Scrapers scrapers(world());
    ASSERT_TRUE(eventually([&] { return web_packets() >= 0; }, 30s, POLL)) << world().log();
    const std::string host_dir = (world().dir() / "host").string();

    // The broker goes away: no pass runs while the service cannot publish, every failed
    // connection attempt is counted, and the gauges keep their values.
    const std::string amqp_failed =
        series("plumo_connect_amqp_failed_total", {{"HOST", hostname()}});
    ASSERT_TRUE(world().world("broker", {"stop", host_dir}));
    ASSERT_TRUE(await_above(amqp_failed, 0, 30s)) << world().log();
    double packets = web_packets();
    size_t passes_before = passes();
    EXPECT_TRUE(await_above(amqp_failed, 2, 15s));
    EXPECT_EQ(passes(), passes_before) << "a pass ran without a broker";
    EXPECT_EQ(web_packets(), packets);

    // Back within the retry budget: passes and publishing resume on their own.
    ASSERT_TRUE(world().world("broker", {"start", host_dir}));
    world().send_frames(world().tap('a'), WEB_A, 10, 200);
    packets += 10;
    EXPECT_TRUE(await_web_packets(packets, 40s)) << world().log();
    EXPECT_EQ(web_packets(), packets);
    const double attempts = value(metrics(), amqp_failed).value_or(0);
    EXPECT_LT(attempts, 60);  // the retry maximum
    EXPECT_NE(world().log().find("] ERROR amqp: connect amqp"), std::string::npos);
    EXPECT_EQ(world().log().find("plumo-secret"), std::string::npos);

    // The hypervisor dies: every pass fails at the open and is counted under the URI; no
    // document is published and the gauges keep their values.
    const std::string libvirt_failed =
        series("plumo_connect_libvirt_failed_total",
               {{"HOST", hostname()}, {"URI", world().libvirt_uri()}});
    ASSERT_TRUE(world().world("libvirtd", {"kill", host_dir}));
    ASSERT_TRUE(await_above(libvirt_failed, 0, 15s)) << world().log();
    world().take_documents();
    double failed = value(metrics(), libvirt_failed).value_or(0);
    EXPECT_TRUE(await_above(libvirt_failed, failed + 1, 15s));
    EXPECT_TRUE(world().take_documents().empty()) << "a failed pass published";
    EXPECT_EQ(web_packets(), packets);

    // The daemon comes back (its guests lived on): passes resume with fresh readings.
    ASSERT_TRUE(world().world("libvirtd", {"start", host_dir}));
    world().send_frames(world().tap('a'), WEB_A, 7, 300);
    packets += 7;
    EXPECT_TRUE(await_web_packets(packets, 30s)) << world().log();
    failed = value(metrics(), libvirt_failed).value_or(0);
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(value(metrics(), libvirt_failed), failed) << "passes still fail";
    EXPECT_EQ(value(metrics(), amqp_failed), attempts);

    expect_no_problems(scrapers.stop());
}

// A frozen libvirtd still accepts connections but answers nothing. The call under way is cut
// by keep-alive, the next open gives up after its bound; both are counted and the next tick
// tries again, while the endpoint keeps answering and the freshness gauges show the stall.
// Thawed, the daemon answers the open in flight and passes resume by themselves.
TEST_F(Faults, AFrozenHypervisorShowsInTheFreshnessGaugesAndPassesResumeWhenItThaws) {
    ASSERT_NO_FATAL_FAILURE(world().start_service());
    Scrapers scrapers(world());
    ASSERT_TRUE(eventually([&] { return web_packets() >= 0; }, 30s, POLL)) << world().log();
    const std::string host_dir = (world().dir() / "host").string();
    const std::string passes_key = collection("passes_total");
    const std::string open_failed = series("plumo_connect_libvirt_failed_total",
                                           {{"HOST", hostname()}, {"URI", world().libvirt_uri()}});
    Samples healthy = metrics();
    EXPECT_LT(pass_age(healthy), 4);

    ASSERT_TRUE(world().world("libvirtd", {"freeze", host_dir}));
    const auto frozen = Clock::now();
    ASSERT_TRUE(await_above(open_failed, value(healthy, open_failed).value_or(0), 60s))
        << world().log();
    EXPECT_GE(Clock::now() - frozen, 14s) << "a call failed before its bound";
    EXPECT_NE(world().log().find("\" failed, error: libvirt error code: 68, domain: 7, message: "
                                 "\"no answer from the hypervisor within 20 s\", level: 2\n"),
              std::string::npos)
        << world().log();

    // No pass reaches the gauges any more: the count stands still, the last pass grows old,
    // nothing is published; the task itself still runs.
    world().take_documents();
    Samples stalled = metrics();
    const double stalled_passes = value(stalled, passes_key).value_or(-1);
    const double stalled_age = pass_age(stalled);
    EXPECT_GE(stalled_age, 14);
    EXPECT_EQ(value(stalled, collection("running")), 1);
    std::this_thread::sleep_for(5s);
    Samples later = metrics();
    EXPECT_EQ(value(later, passes_key), stalled_passes);
    EXPECT_GE(pass_age(later), stalled_age + 4);
    EXPECT_TRUE(world().take_documents().empty()) << "a pass published while libvirtd was frozen";

    ASSERT_TRUE(world().world("libvirtd", {"thaw", host_dir}));
    world().send_frames(world().tap('a'), WEB_A, 9, 120);
    const double packets = value(later, bridge("tx_packets", "i-web01", 'a', WEB_A)).value_or(0);
    EXPECT_EQ(await_value(bridge("tx_packets", "i-web01", 'a', WEB_A), packets + 9, 30s),
              packets + 9)
        << world().log();
    Samples resumed = metrics();
    EXPECT_GT(value(resumed, passes_key), stalled_passes);
    EXPECT_LT(pass_age(resumed), 4);
    EXPECT_FALSE(world().take_documents().empty());

    Scrapers::Report report = scrapers.stop();
    expect_no_problems(report);
    EXPECT_LT(report.slowest, 3s) << "the frozen hypervisor held up the endpoint";
}

TEST_F(Faults, AHungRouterAndAHungHelperDelayThePassButDoNotStallIt) {
    ASSERT_NO_FATAL_FAILURE(world().start_service());
    Scrapers scrapers(world());
    ASSERT_TRUE(eventually([&] { return web_packets() >= 0; }, 30s, POLL)) << world().log();
    const std::string netns = world().router_netns("r-vr01");
    std::string router_side = world().router_addr("r-vr01");
    const std::string host_side = router_side.substr(0, router_side.rfind('.')) + ".1";
    const std::string slow_failed = helper_failure("getNic", "i-slow01");
    const std::string router_failed = ssh_connect_failure("r-vr01");

    // The router's answers vanish (a blackhole on its way back) and the helper hangs on one
    // tenant: the pass waits out the SSH connect time-out (10 s) and the helper time-out
    // (30 s), then goes on with everything else. Both faults start just after a pass has
    // asked about i-slow01, so that the next pass meets both from their start (a session
    // caught half-way would wait out the rest of its 30 s instead).
    double packets = web_packets();
    const size_t asked = helper_calls("getNic i-slow01");
    ASSERT_TRUE(eventually([&] { return helper_calls("getNic i-slow01") > asked; }, 10s, 20ms));
    ASSERT_EQ(run_process({"ip", "-n", netns, "route", "add", "blackhole", host_side + "/32"})
                  .exit_status,
              0);
    plumo::testing::write_file(world().helper_table("hang", "i-slow01"), "");
    const auto stalled = Clock::now();
    world().send_frames(world().tap('a'), WEB_A, 12, 100);
    packets += 12;

    EXPECT_TRUE(await_above(router_failed, 0, 30s)) << world().log();
    ASSERT_TRUE(await_above(slow_failed, 0, 60s)) << world().log();
    const auto waited = Clock::now() - stalled;
    // Lift both faults at once, so the passes that follow run normally.
    ASSERT_EQ(run_process({"ip", "-n", netns, "route", "del", "blackhole", host_side + "/32"})
                  .exit_status,
              0);
    std::filesystem::remove(world().helper_table("hang", "i-slow01"));
    EXPECT_GE(waited, 30s);
    EXPECT_LE(waited, 55s);
    EXPECT_NE(world().log().find("timed out after 30 s, killed with its process group"),
              std::string::npos)
        << world().log();

    // The hung helper was ended, not left behind.
    std::string pids = read_file(world().helper_table("hang", "i-slow01.pids"));
    ASSERT_FALSE(pids.empty());
    const int first = std::stoi(pids);
    EXPECT_TRUE(eventually([&] { return ::kill(first, 0) != 0; }, 2s, POLL))
        << "the hung helper still runs:\n"
        << world().service_children();

    // The stalled pass still counted the others: its document has i-web01 with the frames
    // sent meanwhile, without static NAT (its router was skipped) and without i-slow01.
    auto doc = await_document(
        [&](const nlohmann::json& d) {
            const nlohmann::json* t = find_traffic(d, "i-web01", WEB_A);
            return t != nullptr && t->at("nic_traffic")["tx_packets"] == packets &&
                   find_domain(d, "i-slow01") == nullptr;
        },
        30s);
    ASSERT_TRUE(doc) << world().log();
    EXPECT_NE(find_domain(*doc, "i-db02"), nullptr);
    EXPECT_TRUE(find_traffic(*doc, "i-web01", WEB_A)->at("snat_traffic").is_null());
    // Gauges the pass could not read keep their last values.
    Samples during = metrics();
    EXPECT_EQ(value(during, snat("rx_bytes", "i-web01", WEB_A)), 1024);
    EXPECT_TRUE(value(during, bridge("tx_packets", "i-slow01", 'e', SLOW)));

    // The following passes are whole again.
    EXPECT_TRUE(await_document(
        [&](const nlohmann::json& d) {
            const nlohmann::json* t = find_traffic(d, "i-web01", WEB_A);
            return find_domain(d, "i-slow01") != nullptr && t != nullptr &&
                   !t->at("snat_traffic").is_null();
        },
        30s))
        << world().log();

    Scrapers::Report report = scrapers.stop();
    expect_no_problems(report);
    EXPECT_LT(report.slowest, 3s) << "a stalled pass held up the endpoint";
}

// A router whose script prints a line every 10 s for 90 s holds its pass for the SSH
// deadline (30 s), not for 90 s: the read fails there as the script's SshRunCommand and the
// pass goes on without that router. With merged missed ticks, the ticks the pass overran are
// then taken by one pass at once, and the passes keep to the interval: no burst follows the
// stall.
TEST_F(Faults, ATricklingRouterCostsAPassItsDeadlineAndNoBurstFollowsWhenMerged) {
    // A pass every 2 s.
    ASSERT_NO_FATAL_FAILURE(world().start_service(2, {"--missed_ticks", "merge"}));
    ASSERT_TRUE(eventually([&] { return web_packets() >= 0; }, 30s, POLL)) << world().log();
    const std::filesystem::path home = world().dir() / "host/routers/r-vr01/home";
    const std::string failed = series(
        "plumo_ssh_run_command_failed_total",
        {{"ADDR", world().router_addr("r-vr01")}, {"CMD", SNAT_SCRIPT}, {"HOST", hostname()}});

    // The router trickles on the next run of its script, then answers at once again. The
    // script is replaced in one step, so no pass finds it missing.
    std::filesystem::copy_file(home / "get_static_nat_traffic", home / "good");
    std::filesystem::copy_file(PLUMO_FIXTURES_DIR "/e2e/snat-trickling.sh", home / "trickling");
    std::filesystem::permissions(home / "trickling", std::filesystem::perms::owner_all);
    world().take_documents();
    std::filesystem::rename(home / "trickling", home / "get_static_nat_traffic");

    ASSERT_TRUE(await_above(failed, 0, 60s)) << world().log();
    const double cut = unix_now();
    const size_t passes_at_cut = passes();
    const double held = cut - std::stod(read_file(home / "trickle.started"));
    EXPECT_GE(held, 28);
    EXPECT_LT(held, 35) << "the router held the pass past its deadline";
    EXPECT_NE(world().log().find("ERROR ssh: ssh \"" + world().router_addr("r-vr01") +
                                 "\" run command \"" + SNAT_SCRIPT +
                                 "\" failed, error: \"timed out after 30 s (connect, login "
                                 "and command together)\"\n"),
              std::string::npos)
        << world().log();
    EXPECT_FALSE(value(metrics(), ssh_connect_failure("r-vr01")));

    // Some fifteen ticks fell due during the slow pass. Over the next 7 s: its own end, one
    // pass for all of them, and one pass per 2 s tick; made up for one by one, they would all
    // run back to back now.
    std::this_thread::sleep_for(7s);
    const size_t after_cut = passes() - passes_at_cut;
    EXPECT_GE(after_cut, 3u) << "passes did not resume";
    EXPECT_LE(after_cut, 6u) << "the missed ticks were made up for in a burst";

    // Only the slow pass went without the router's table; what it had printed by then
    // counted for nothing.
    size_t without_router = 0;
    for (const auto& doc : world().take_documents()) {
        const nlohmann::json* t = find_traffic(doc, "i-web01", WEB_A);
        ASSERT_NE(t, nullptr);
        if (t->at("snat_traffic").is_null()) {
            ++without_router;
        } else {
            EXPECT_EQ(t->at("snat_traffic")["rx_bytes"], 1024);
        }
    }
    EXPECT_EQ(without_router, 1u);
}

}  // namespace
}  // namespace plumo::e2e
