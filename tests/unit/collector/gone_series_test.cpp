#include "collector/libvirt/gone_series.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/libvirt/traffic_metrics.hpp"
#include "errors/counters.hpp"
#include "host_name.hpp"
#include "metrics/registry.hpp"
#include "registry_reading.hpp"

namespace plumo::collector::libvirt::traffic {
namespace {

using plumo::testing::exposition;

const SNatTraffic NAT{7, 9};

// The series a collection task lets go of, and after how many passes.
struct Forgetting {
    uint64_t after;
    GoneSeries series{after};
};
const std::vector<std::string_view> NONE;  // a pass that listed no tenant

Traffic nic(const std::string& mac, const std::string& device, bool nat = false) {
    return {mac, device, NicTraffic{1, 2, 3, 4, 5, 6, 7, 8}, nat ? &NAT : nullptr};
}

// One pass as the collection runs it: the gauges of `domains`, then what the pass saw.
void pass(Forgetting& gone, const std::vector<Domain>& domains,
          const std::vector<std::string_view>& listed, const SNatMap& snat = {},
          bool snat_complete = true) {
    metrics(domains);
    gone.series.after_pass(domains, listed, snat, snat_complete);
}

bool has_bridge(const std::string& vm, const std::string& device, const std::string& mac) {
    return metrics::registry()
        .find("plumo_bridge_traffic_transmit_bytes_total",
              {{"HOST", host_name()}, {"VM", vm}, {"DEVICE", device}, {"MAC", mac}})
        .has_value();
}

bool has_snat(const std::string& vm, const std::string& mac) {
    return metrics::registry()
        .find("plumo_snat_traffic_transmit_bytes_total",
              {{"HOST", host_name()}, {"VM", vm}, {"MAC", mac}})
        .has_value();
}

// Lines of the page that name `vm`.
size_t lines_naming(const std::string& vm) {
    const std::string page = exposition(), label = "VM=\"" + vm + "\"";
    size_t n = 0;
    for (size_t at = page.find(label); at != std::string::npos; at = page.find(label, at + 1)) {
        ++n;
    }
    return n;
}

std::vector<std::string> registered_families() {
    std::vector<std::string> names;
    metrics::registry().read([&](const auto& families) {
        for (const auto& family : families) names.push_back(family->name);
    });
    return names;
}

TEST(GoneSeries, ADeletedVmLosesEveryTrafficSeriesAfterThatManyPassesTheOthersKeepTheirs) {
    Forgetting gone{3};
    const std::vector<Domain> both = {
        {"i-keep", {nic("02:00:00:00:00:01", "tap1", true), nic("02:00:00:00:00:02", "tap2")}},
        {"i-gone", {nic("02:00:00:00:00:03", "tap3", true), nic("02:00:00:00:00:04", "tap4")}}};
    const SNatMap nat = {{"02:00:00:00:00:01", NAT}, {"02:00:00:00:00:03", NAT}};
    pass(gone, both, {"i-keep", "i-gone"}, nat);
    // A failure counter that names the VM.
    errors::failure_family(errors::TAG_OF<errors::kind::GetDomainNic>)
        .with({host_name(), "i-gone"})
        .increment();
    EXPECT_EQ(lines_naming("i-gone"), 8u * 2 + 2 + 1);

    // The router still reports the deleted VM's static NAT: only the listing counts for a VM.
    const std::vector<Domain> keep(both.begin(), both.begin() + 1);
    for (int missed = 1; missed < 3; ++missed) {
        pass(gone, keep, {"i-keep"}, nat);
        EXPECT_EQ(lines_naming("i-gone"), 19u) << "after " << missed << " passes without it";
    }
    pass(gone, keep, {"i-keep"}, nat);
    EXPECT_EQ(lines_naming("i-gone"), 1u) << exposition();
    EXPECT_EQ(plumo::testing::failures<errors::kind::GetDomainNic>({{"VM", "i-gone"}}), 1);
    EXPECT_EQ(lines_naming("i-keep"), 8u * 2 + 2);

    // A VM of that name that comes back is written afresh.
    pass(gone, both, {"i-keep", "i-gone"}, nat);
    EXPECT_EQ(lines_naming("i-gone"), 19u);
}

// A VM that is listed is there, whatever could be read of it; only the listing decides.
TEST(GoneSeries, AListedVmKeepsItsSeriesWhateverCouldBeReadOfIt) {
    struct Case {
        std::string vm;
        bool listed;
        std::vector<Traffic> read;  // what the second pass read of it
        bool has_domain;            // false: its NICs could not be listed
        bool kept;
    };
    const std::vector<Case> cases = {
        {"i-nics-unlisted", true, {}, false, true},
        {"i-no-counters", true, {}, true, true},
        {"i-one-nic-of-two", true, {nic("02:00:00:00:01:01", "tapA")}, true, true},
        {"i-deleted", false, {}, false, false},
    };
    Forgetting gone{1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vm);
        std::vector<Domain> first = {
            {c.vm, {nic("02:00:00:00:01:01", "tapA"), nic("02:00:00:00:01:02", "tapB")}}};
        pass(gone, first, {c.vm});
        std::vector<Domain> second;
        if (c.has_domain) second.push_back({c.vm, c.read});
        pass(gone, second, c.listed ? std::vector<std::string_view>{c.vm} : NONE);
        EXPECT_EQ(has_bridge(c.vm, "tapA", "02:00:00:00:01:01"), c.kept);
        EXPECT_EQ(has_bridge(c.vm, "tapB", "02:00:00:00:01:02"), c.kept);
    }
}

TEST(GoneSeries, MissedPassesCountOnlyInARowAndZeroKeepsEverything) {
    Forgetting gone{2}, keep_all{0};
    const std::vector<Domain> flapping = {{"i-flap", {nic("02:00:00:00:02:01", "tapF")}}};
    pass(gone, flapping, {"i-flap"});
    for (const bool listed : {false, true, false}) {
        pass(gone, {}, listed ? std::vector<std::string_view>{"i-flap"} : NONE);
        EXPECT_TRUE(has_bridge("i-flap", "tapF", "02:00:00:00:02:01"));
    }
    pass(gone, {}, {});
    EXPECT_FALSE(has_bridge("i-flap", "tapF", "02:00:00:00:02:01"));

    const std::vector<Domain> kept = {{"i-kept", {nic("02:00:00:00:02:02", "tapK", true)}}};
    pass(keep_all, kept, {"i-kept"}, {{"02:00:00:00:02:02", NAT}});
    for (int i = 0; i < 50; ++i) pass(keep_all, {}, {});
    EXPECT_TRUE(has_bridge("i-kept", "tapK", "02:00:00:00:02:02"));
    EXPECT_TRUE(has_snat("i-kept", "02:00:00:00:02:02"));
}

// A static-NAT entry can end while its VM lives on: its series go once no router has reported
// it for that many passes, unless a router could not be read, which may hold it.
TEST(GoneSeries, StaticNatSeriesOfAMacNoRouterReportsAnyMoreGo) {
    Forgetting gone{2};
    const std::string mac = "02:00:00:00:03:01";
    const std::vector<Domain> with_nat = {{"i-nat", {nic(mac, "tapN", true)}}};
    const std::vector<Domain> without = {{"i-nat", {nic(mac, "tapN")}}};
    pass(gone, with_nat, {"i-nat"}, {{mac, NAT}});
    pass(gone, without, {"i-nat"});
    pass(gone, without, {"i-nat"}, {}, false);  // a router unread: the count starts again
    pass(gone, without, {"i-nat"});
    EXPECT_TRUE(has_snat("i-nat", mac));
    pass(gone, without, {"i-nat"});
    EXPECT_FALSE(has_snat("i-nat", mac));
    EXPECT_TRUE(has_bridge("i-nat", "tapN", mac));
    pass(gone, with_nat, {"i-nat"}, {{mac, NAT}});
    EXPECT_TRUE(has_snat("i-nat", mac));
}

// The static-NAT families still appear only once some NIC has static-NAT data: letting go of
// a VM that had none registers nothing.
TEST(GoneSeries, ForgettingRegistersNoFamily) {
    Forgetting gone{1};
    pass(gone, {{"i-plain", {nic("02:00:00:00:04:01", "tapP")}}}, {"i-plain"});
    pass(gone, {}, {});
    EXPECT_FALSE(has_bridge("i-plain", "tapP", "02:00:00:00:04:01"));
    for (const std::string& name : registered_families()) {
        EXPECT_FALSE(name.starts_with("plumo_snat_traffic_")) << name;
    }
}

}  // namespace
}  // namespace plumo::collector::libvirt::traffic
