#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "collector/libvirt/spawn.hpp"
#include "cutting_relay.hpp"
#include "host_name.hpp"
#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"
#include "private_libvirtd.hpp"
#include "rabbitmq_broker.hpp"
#include "registry_reading.hpp"
#include "support.hpp"

namespace plumo::collector::libvirt {
namespace {

using namespace std::chrono_literals;
using pkg::helper::HostHelper;
using testing::amqp::Broker;
using testing::amqp::take_all;

// Two tenants on a real libvirtd, one of which is deleted while collection goes on. The helper
// gives the one to be deleted a second NIC that libvirt does not have, so that it also has a
// failure counter of its own.
class GoneVms : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(daemon().failure(), "");
        const std::string port = std::to_string(daemon().port());
        keep_ = {"02:00:4c:5e:30:11", "pf" + port + "k"};
        gone_ = {"02:00:4c:5e:30:12", "pf" + port + "g"};
        missing_ = {"02:00:4c:5e:30:13", "pf" + port + "x"};
        ASSERT_EQ(daemon().define("i-keep01", {keep_}, true), "");
    }

    static void TearDownTestSuite() {
        daemon().virsh({"destroy", "i-keep01"});
        daemon().virsh({"undefine", "i-keep01"});
    }

    void SetUp() override {
        ASSERT_FALSE(keep_.device.empty());
        testing::write_file(helper_,
                            "#!/bin/bash\ncase \"$1 $2\" in\n"
                            "  'getNic i-keep01') echo '" +
                                keep_.device + " " + keep_.mac + "' ;;\n" +
                                "  'getNic i-gone01') printf '" + gone_.device + " " + gone_.mac +
                                "\\n" + missing_.device + " " + missing_.mac + "\\n' ;;\n" +
                                "  *) echo \"unexpected call: $*\" >&2; exit 3 ;;\nesac\n");
        std::filesystem::permissions(helper_, std::filesystem::perms::owner_all);
        auto opened = pkg::amqp::AMQP::open(Broker::get().endpoint());
        ASSERT_TRUE(opened);
        publisher_ = *opened;
        ASSERT_EQ(daemon().define("i-gone01", {gone_}, true), "");
    }

    void TearDown() override {
        daemon().virsh({"destroy", "i-gone01"});
        daemon().virsh({"undefine", "i-gone01"});
        take_all();
    }

    static contrib::PrivateLibvirtd& daemon() { return contrib::PrivateLibvirtd::get(); }

    void delete_gone() {
        ASSERT_EQ(daemon().virsh({"destroy", "i-gone01"}).exit_status, 0);
        ASSERT_EQ(daemon().virsh({"undefine", "i-gone01"}).exit_status, 0);
    }

    // One pass over the daemon; true when it reached the gauges.
    bool pass(PassContext& context, const std::string& uri = "") {
        bool reached = spawn(publisher_, uri.empty() ? daemon().uri() : uri, context);
        EXPECT_TRUE(context.sender.wait_idle(10s));
        return reached;
    }

    // The value of a traffic gauge of `nic`, as the kept page the service serves shows it.
    std::optional<double> served(
        const std::string& vm, const testing::GuestNic& nic,
        const std::string& family = "plumo_bridge_traffic_transmit_packets_total") const {
        auto page = metrics::exposition().page();
        EXPECT_TRUE(page.ok());
        std::string text;
        for (std::string_view piece : (*page)->plain()) text += piece;
        const std::string series = family + "{DEVICE=\"" + nic.device + "\",HOST=\"" + host_name() +
                                   "\",MAC=\"" + nic.mac + "\",VM=\"" + vm + "\"} ";
        size_t at = text.find(series);
        if (at == std::string::npos) return std::nullopt;
        return std::stod(text.substr(at + series.size()));
    }

    // The lines of the page that name `vm`.
    static std::vector<std::string> lines_naming(const std::string& vm) {
        std::istringstream page(testing::exposition());
        std::vector<std::string> lines;
        for (std::string line; std::getline(page, line);) {
            if (line.find("VM=\"" + vm + "\"") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    std::optional<double> missing_nic_failures() const {
        return testing::failures<errors::kind::GetDomainNicStats>(
            {{"VM", "i-gone01"}, {"DEVICE", missing_.device}});
    }

    static inline testing::GuestNic keep_, gone_, missing_;
    testing::TempDir dir_;
    std::filesystem::path helper_ = dir_.path() / "vm_helper";
    std::shared_ptr<pkg::amqp::AMQP> publisher_;
};

TEST_F(GoneVms, ByDefaultADeletedVmKeepsItsSeriesForGood) {
    PassContext context{{.helper = HostHelper(helper_.string())}};
    ASSERT_TRUE(pass(context));
    const std::optional<double> last = served("i-gone01", gone_);
    ASSERT_TRUE(last);
    ASSERT_NO_FATAL_FAILURE(delete_gone());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pass(context));
    EXPECT_EQ(served("i-gone01", gone_), last);
    EXPECT_TRUE(served("i-keep01", keep_));
}

// Counted in passes that reached the gauges: those that could not reach libvirt, or reached it
// and could not take its inventory, forget nothing, however many there are.
TEST_F(GoneVms, WithForgetGoneAfterADeletedVmsSeriesGoAfterThatManyPassesAndOnlyTheirs) {
    PassContext context{
        {.helper = HostHelper(helper_.string()), .options = {.forget_gone_after = 2}}};
    ASSERT_TRUE(pass(context));
    ASSERT_TRUE(served("i-gone01", gone_));
    const double failed = missing_nic_failures().value_or(0);
    EXPECT_GE(failed, 1);

    ASSERT_NO_FATAL_FAILURE(delete_gone());
    ASSERT_TRUE(pass(context));
    const std::string unreachable =
        "qemu+tcp://127.0.0.1:" + std::to_string(testing::free_port()) + "/system";
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(pass(context, unreachable));
    testing::CuttingRelay relay(daemon().port(), testing::CuttingRelay::LIST_ALL_DOMAINS);
    const std::string cut = "qemu+tcp://root@127.0.0.1:" + std::to_string(relay.port()) + "/system";
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(pass(context, cut));
    EXPECT_EQ(relay.cuts(), 3) << "the passes opened the hypervisor, then could not list it";
    EXPECT_TRUE(served("i-gone01", gone_)) << "one pass that reached the gauges missed it";
    EXPECT_TRUE(served("i-keep01", keep_));

    ASSERT_TRUE(pass(context));
    EXPECT_FALSE(served("i-gone01", gone_));
    EXPECT_FALSE(served("i-gone01", gone_, "plumo_bridge_traffic_receive_bytes_total"));
    // Only its failure counter still names it.
    const std::vector<std::string> lines = lines_naming("i-gone01");
    ASSERT_EQ(lines.size(), 1u) << testing::exposition();
    EXPECT_TRUE(lines[0].starts_with("plumo_get_domain_nic_stats_failed_total{")) << lines[0];
    EXPECT_EQ(missing_nic_failures(), failed);
    EXPECT_TRUE(served("i-keep01", keep_));
}

}  // namespace
}  // namespace plumo::collector::libvirt
