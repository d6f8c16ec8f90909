#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "collector/libvirt/traffic_catalogue.hpp"
#include "samples.hpp"
#include "world.hpp"

namespace plumo::e2e {

namespace traffic = collector::libvirt::traffic;

using plumo::testing::Proto;
using plumo::testing::Reply;
using plumo::testing::Samples;
using plumo::testing::series;
using plumo::testing::value;

// The NICs of tests/fixtures/e2e/world.conf.
inline const std::string WEB_A = "02:00:4c:5e:20:01";  // i-web01, tap 'a', has static NAT
inline const std::string WEB_B = "02:00:4c:5e:20:02";  // i-web01, tap 'b'
inline const std::string DB = "02:00:4c:5e:20:03";     // i-db02 (paused), tap 'c'
inline const std::string OFF = "02:00:4c:5e:20:04";    // i-off01 (shut off), tap 'd'
inline const std::string SLOW = "02:00:4c:5e:20:05";   // i-slow01 (paused), tap 'e'
inline const std::string SNAT_SCRIPT = "/root/get_static_nat_traffic";

// Now, as the service writes its last-pass time: seconds since the Unix epoch.
inline double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The domain `name` of a traffic document, or null.
inline const nlohmann::json* find_domain(const nlohmann::json& document, const std::string& name) {
    for (const auto& d : document["domains"]) {
        if (d["name"] == name) return &d;
    }
    return nullptr;
}

// The traffic of `vm`'s NIC `mac` in a traffic document, or null.
inline const nlohmann::json* find_traffic(const nlohmann::json& document, const std::string& vm,
                                          const std::string& mac) {
    const nlohmann::json* domain = find_domain(document, vm);
    if (domain == nullptr) return nullptr;
    for (const auto& t : domain->at("traffics")) {
        if (t["mac"] == mac) return &t;
    }
    return nullptr;
}

// One world per test; at its end the test checks that nothing of it is left on the machine.
class Host : public ::testing::Test {
  protected:
    void SetUp() override { world_ = std::make_unique<World>(); }

    void TearDown() override {
        if (!world_) return;
        world_->stop();
        EXPECT_EQ(world_->leftovers(), "") << "left behind on the machine";
        world_.reset();
    }

    World& world() { return *world_; }

    Samples metrics(Proto proto = Proto::https1) {
        Reply s = world_->scrape(proto);
        EXPECT_TRUE(s.curl_status == 0 && s.status == 200)
            << "curl status " << s.curl_status << ", HTTP status " << s.status;
        return plumo::testing::parse_samples(s.body);
    }

    // A bridge gauge of one tenant NIC by the counter's key in the traffic document, e.g.
    // bridge("tx_packets", "i-web01", 'a', WEB_A).
    std::string bridge(std::string_view key, const std::string& vm, char tap,
                       const std::string& mac) const {
        return series(
            gauge_name(traffic::NIC_COUNTERS, key),
            {{"DEVICE", world_->tap(tap)}, {"HOST", hostname()}, {"MAC", mac}, {"VM", vm}});
    }

    std::string snat(std::string_view key, const std::string& vm, const std::string& mac) const {
        return series(gauge_name(traffic::SNAT_COUNTERS, key),
                      {{"HOST", hostname()}, {"MAC", mac}, {"VM", vm}});
    }

    // The gauge the service's catalogue names for the counter `key`.
    template <typename Counters>
    static std::string gauge_name(const Counters& counters, std::string_view key) {
        for (const auto& counter : counters) {
            if (counter.key == key) return std::string(counter.gauge.name);
        }
        ADD_FAILURE() << "no traffic counter " << key;
        return {};
    }

    // A collection self-metric, e.g. collection("passes_total").
    std::string collection(const std::string& what) const {
        return series("plumo_collection_" + what, {{"HOST", hostname()}});
    }

    // Seconds since the last pass that reached the gauges ended, as of `samples`.
    double pass_age(const Samples& samples) const {
        return unix_now() - value(samples, collection("last_pass_timestamp_seconds")).value_or(0);
    }

    std::string helper_failure(const std::string& verb, const std::string& vm) const {
        return series("plumo_run_command_failed_total",
                      {{"CMD", "/opt/exporter/bin/vm_helper " + verb + " '" + vm + "'"},
                       {"HOST", hostname()}});
    }

    std::string ssh_connect_failure(const std::string& router) const {
        return series(
            "plumo_ssh_connect_failed_total",
            {{"ADDR", world_->router_addr(router)}, {"HOST", hostname()}, {"PORT", "3922"}});
    }

    // Waits until the gauge `key` reads `expected`; returns what it read last.
    std::optional<double> await_value(const std::string& key, double expected,
                                      std::chrono::milliseconds timeout) {
        std::optional<double> last;
        eventually(
            [&] {
                last = value(metrics(), key);
                return last == expected;
            },
            timeout, POLL);
        return last;
    }

    // Waits until the counter `key` exists and exceeds `above`.
    bool await_above(const std::string& key, double above, std::chrono::milliseconds timeout) {
        return eventually([&] { return value(metrics(), key).value_or(-1) > above; }, timeout,
                          POLL);
    }

    // Passes so far: every pass asks the helper once for i-web01's NICs.
    size_t passes() const { return helper_calls("getNic i-web01"); }

    // How often the helper was called with `verb_and_vm` so far.
    size_t helper_calls(const std::string& verb_and_vm) const {
        const std::string calls = world_->helper_calls(), call = verb_and_vm + "\n";
        size_t n = 0;
        for (size_t at = calls.find(call); at != std::string::npos; at = calls.find(call, at + 1)) {
            ++n;
        }
        return n;
    }

    std::unique_ptr<World> world_;
};

}  // namespace plumo::e2e
