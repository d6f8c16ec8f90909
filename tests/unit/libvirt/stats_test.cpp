#include <gtest/gtest.h>
#include <libvirt/virterror.h>

#include "pkg/libvirt/hypervisor.hpp"
#include "pkg/libvirt/records.hpp"
#include "registry_reading.hpp"
#include "reported.hpp"
#include "test_driver.hpp"

namespace plumo::pkg::libvirt {
namespace {

using plumo::testing::failures;
using plumo::testing::reported;

using errors::kind::GetDomainNicStats;

class Stats : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(conn_.ok());
        Result<std::vector<BaseVM>> listed = conn_->get_all_base_vm();
        ASSERT_TRUE(listed.ok());
        inventory_ = std::move(listed).value();
    }

    const BaseVM& vm(const std::string& name) {
        for (const BaseVM& vm : inventory_) {
            if (vm.name() == name) return vm;
        }
        throw std::runtime_error("no domain " + name);
    }

    static double stats_failures(const std::string& vm, const std::string& device) {
        return failures<errors::kind::GetDomainNicStats>({{"VM", vm}, {"DEVICE", device}})
            .value_or(0);
    }

    Result<Libvirt> conn_ = Libvirt::open(testing::test_uri("host.xml"));
    std::vector<BaseVM> inventory_;
};

TEST_F(Stats, CountersAreExchangedToTheHostSide) {
    // The test driver derives all eight counters from one clock reading: rx_bytes = t/10,
    // rx_packets = t/100, rx_errs = t/1e6, rx_drop = t/2e6, tx_bytes = t/20, tx_packets = t/110,
    // tx_errs = t/3e6, tx_drop = t/4e6 (from the VM's side). Host side, the ratios flip.
    Result<NicTraffic> t = vm("i-web01").get_nic_traffic("tap-web01-1");
    ASSERT_TRUE(t.ok());
    EXPECT_NEAR(t->tx_bytes / t->rx_bytes, 2.0, 1e-6);
    EXPECT_NEAR(t->tx_packets / t->rx_packets, 1.1, 1e-6);
    EXPECT_NEAR(t->tx_errs / t->rx_errs, 3.0, 1e-6);
    EXPECT_NEAR(t->tx_drop / t->rx_drop, 2.0, 1e-6);
}

TEST_F(Stats, UnreadableInterfacesAreLeftOutAndCounted) {
    struct Case {
        std::string vm;
        std::string device;
        int code;
    };
    const std::vector<Case> cases = {
        {"i-web01", "tap-nope", VIR_ERR_INVALID_ARG},                         // unknown device
        {"i-db02", "tap-db02-0", VIR_ERR_OPERATION_INVALID},                  // shut-off domain
        {"i-web01", std::string("tap-web01-0\0x", 13), VIR_ERR_INVALID_ARG},  // would read another
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        double before = stats_failures(c.vm, c.device);
        Result<NicTraffic> t = reported(vm(c.vm).get_nic_traffic(c.device));
        ASSERT_FALSE(t.ok());
        const GetDomainNicStats* e = t.error().as<GetDomainNicStats>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->vm, c.vm);
        EXPECT_EQ(e->device, c.device);
        EXPECT_EQ(e->cause.code, c.code);
        EXPECT_EQ(stats_failures(c.vm, c.device), before + 1);
    }
}

}  // namespace
}  // namespace plumo::pkg::libvirt
