#include "collector/libvirt/interface_step.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry_reading.hpp"
#include "reported.hpp"

namespace plumo::collector::libvirt {
namespace {

using pkg::helper::Nic;
using pkg::libvirt::BaseVM;
using plumo::testing::failures;
using plumo::testing::reported;

TEST(InterfaceStep, KeepsReadableNicsAndAttachesTheirStaticNatEntry) {
    auto conn = pkg::libvirt::Libvirt::open("test://" PLUMO_FIXTURES_DIR "/libvirt/host.xml");
    ASSERT_TRUE(conn.ok());
    auto inventory = conn->get_all_base_vm();
    ASSERT_TRUE(inventory.ok());
    const BaseVM* web = nullptr;
    for (const BaseVM& vm : *inventory) {
        if (vm.name() == "i-web01") web = &vm;
    }
    ASSERT_NE(web, nullptr);
    const std::vector<Nic> nics = {{"02:00:4c:5e:00:07", "tap-web01-0"},
                                   {"02:00:4c:5e:00:99", "tap-gone"},
                                   {"02:00:4c:5e:00:08", "tap-web01-1"}};
    const SNatMap snat = {{"02:00:4c:5e:00:07", {1024, 2048}},
                          {"02:00:4C:5E:00:08", {1, 2}}};  // keys match byte for byte only

    auto stats_failures = [] {
        return failures<errors::kind::GetDomainNicStats>(
                   {{"VM", "i-web01"}, {"DEVICE", "tap-gone"}})
            .value_or(0);
    };
    double before = stats_failures();
    std::vector<Traffic> traffics;
    for (const Nic& nic : nics) {
        // As the pass does: an interface whose counters cannot be read is reported and left out.
        if (auto t = reported(get_traffic(*web, nic, snat))) traffics.push_back(*t);
    }
    EXPECT_EQ(stats_failures(), before + 1);
    ASSERT_EQ(traffics.size(), 2u);
    EXPECT_EQ(traffics[0].device, "tap-web01-0");
    EXPECT_EQ(traffics[0].mac, "02:00:4c:5e:00:07");
    EXPECT_EQ(traffics[0].snat_traffic, &snat.at("02:00:4c:5e:00:07"));
    EXPECT_GT(traffics[0].nic_traffic.rx_bytes, 0);
    EXPECT_EQ(traffics[1].device, "tap-web01-1");
    EXPECT_EQ(traffics[1].snat_traffic, nullptr);

    // A host without routers: the step works the same with an empty map.
    errors::Result<Traffic> alone = get_traffic(*web, nics[0], SNatMap{});
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ(alone->snat_traffic, nullptr);
}

}  // namespace
}  // namespace plumo::collector::libvirt
