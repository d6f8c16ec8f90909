#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "blackholed_port.hpp"
#include "collector/libvirt/publish.hpp"
#include "collector/libvirt/router_readings.hpp"
#include "collector/libvirt/spawn.hpp"
#include "host_name.hpp"
#include "log_records.hpp"
#include "pkg/libvirt/hypervisor.hpp"
#include "pkg/router/static_nat.hpp"
#include "rabbitmq_broker.hpp"
#include "registry_reading.hpp"
#include "routers.hpp"

namespace plumo::collector::libvirt {
namespace {

using plumo::testing::failures;

using namespace std::chrono_literals;
using plumo::testing::exposition;
namespace lv = pkg::libvirt;
using testing::log_records_of;
using testing::Routers;

// The helper's calls in sorted order: routers read side by side ask in any order.
std::vector<std::string> sorted_calls() {
    std::vector<std::string> calls = Routers::get().take_calls();
    std::sort(calls.begin(), calls.end());
    return calls;
}

using Table = std::map<std::string, std::pair<double, double>>;

class CollectSnat : public ::testing::Test {
  protected:
    void SetUp() override {
        auto hypervisor = lv::Libvirt::open("test://" PLUMO_FIXTURES_DIR "/snat/routers.xml");
        ASSERT_TRUE(hypervisor.ok());
        auto inventory = hypervisor->get_all_base_vm();
        ASSERT_TRUE(inventory.ok());
        hypervisor_ = std::make_unique<lv::Libvirt>(std::move(*hypervisor));
        inventory_ = std::move(*inventory);
        Routers::get().take_calls();
    }

    // The routers of these names, in this order.
    std::vector<lv::VirtualRouterVM> routers(const std::vector<std::string>& names) const {
        std::vector<lv::VirtualRouterVM> picked;
        for (const std::string& name : names) {
            for (const lv::BaseVM& vm : inventory_) {
                if (vm.name() == name) picked.emplace_back(vm);
            }
        }
        EXPECT_EQ(picked.size(), names.size());
        return picked;
    }

    static Table collect(const std::vector<lv::VirtualRouterVM>& routers,
                         size_t* unread = nullptr) {
        WorkPool workers(default_concurrency());
        Table table;
        for (const auto& [key, t] :
             collect_snat_traffic(routers, pkg::helper::HostHelper(Routers::get().helper()),
                                  {Routers::get().ssh()}, workers, unread)) {
            table[key] = {t.rx_bytes, t.tx_bytes};
        }
        return table;
    }

    std::unique_ptr<lv::Libvirt> hypervisor_;
    std::vector<lv::BaseVM> inventory_;  // released before the connection
};

TEST_F(CollectSnat, TheLaterRouterInListOrderWinsOnEqualKeys) {
    const std::vector<std::string> asked = {"getLinkLocalAddr r-1-VM", "getLinkLocalAddr r-2-VM"};
    EXPECT_EQ(collect(routers({"r-1-VM", "r-2-VM"})), (Table{{"02:00:00:00:00:01", {100, 200}},
                                                             {"shared", {3, 4}},
                                                             {"02:00:00:00:00:09", {5, 6}}}));
    EXPECT_EQ(sorted_calls(), asked);
    EXPECT_EQ(collect(routers({"r-2-VM", "r-1-VM"})), (Table{{"02:00:00:00:00:01", {100, 200}},
                                                             {"shared", {1, 2}},
                                                             {"02:00:00:00:00:09", {5, 6}}}));
    EXPECT_EQ(sorted_calls(), asked);
}

TEST_F(CollectSnat, AFailingRouterIsSkippedAndCountedWhileTheOthersCount) {
    const std::string port = std::to_string(Routers::get().ssh().port);
    const std::string helper_cmd = Routers::get().helper() + " getLinkLocalAddr 'r-3-VM'";
    double helper_failed = failures<errors::kind::RunCommand>({{"CMD", helper_cmd}}).value_or(0);
    double refused =
        failures<errors::kind::SshConnect>({{"ADDR", "127.0.0.3"}, {"PORT", port}}).value_or(0);
    double script_failed = failures<errors::kind::SshRunCommand>(
                               {{"ADDR", "127.0.0.4"}, {"CMD", "/root/get_static_nat_traffic"}})
                               .value_or(0);

    Table table;
    size_t unread = 0;
    const auto records = log_records_of([&] {
        table = collect(routers({"r-1-VM", "r-3-VM", "r-4-VM", "r-5-VM", "r-2-VM"}), &unread);
    });
    // The address, the log-in and the script failed; a bad line leaves the router read.
    EXPECT_EQ(unread, 3u);
    EXPECT_EQ(table, (Table{{"02:00:00:00:00:01", {100, 200}},
                            {"shared", {3, 4}},
                            {"02:00:00:00:00:09", {5, 6}}}));
    // Whichever router finished first, the records come in list order, r-2-VM's own output
    // (a warning and a bad line) last.
    EXPECT_EQ(
        records,
        (std::vector<std::string>{
            "ERROR libvirt: run command \"" + helper_cmd +
                "\" failed, error: \"no such router\\n\"",
            "ERROR ssh: ssh connect \"127.0.0.3:" + port +
                "\" failed, error: Connection refused (os error 111)",
            "ERROR ssh: ssh \"127.0.0.4\" run command \"/root/get_static_nat_traffic\" failed, "
            "error: \"execute command error exit\"",
            "WARN libvirt: get domain snat traffic: not found addr 10.0.0.9",
            "ERROR libvirt: get domain \"r-2-VM\" snat traffic failed, :error: "
            "\"\\\"02:00:00:00:00:0a 12kB 7\\\" snat rx_bytes parse error\""}));

    EXPECT_EQ(failures<errors::kind::RunCommand>({{"CMD", helper_cmd}}).value_or(0),
              helper_failed + 1);
    EXPECT_EQ(
        failures<errors::kind::SshConnect>({{"ADDR", "127.0.0.3"}, {"PORT", port}}).value_or(0),
        refused + 1);
    EXPECT_EQ(failures<errors::kind::SshRunCommand>(
                  {{"ADDR", "127.0.0.4"}, {"CMD", "/root/get_static_nat_traffic"}})
                  .value_or(0),
              script_failed + 1);
    EXPECT_EQ(Routers::get().take_calls().size(), 5u);
}

// Routers whose SSH port drops every packet wait out their connect time-outs side by side:
// the pass loses one time-out for them, not one each.
TEST_F(CollectSnat, BlackholedRoutersWaitOutTheirTimeOutsSideBySide) {
    plumo::testing::BlackholedPort blackholed;
    pkg::router::RouterAccess access{Routers::get().ssh()};
    access.ssh.port = blackholed.port();
    access.ssh.connect_timeout = 1s;
    const std::string port = std::to_string(blackholed.port());
    const auto list = routers({"r-1-VM", "r-2-VM", "r-3-VM", "r-4-VM", "r-5-VM"});
    WorkPool workers(4);

    SNatMap map;
    const auto started = std::chrono::steady_clock::now();
    const auto records = log_records_of([&] {
        map = collect_snat_traffic(list, pkg::helper::HostHelper(Routers::get().helper()), access,
                                   workers);
    });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(map.empty());
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 2s);  // one after another: 4 s
    auto timed_out = [&](const std::string& addr) {
        return "ERROR ssh: ssh connect \"" + addr + ":" + port +
               "\" failed, error: Connection timed out (os error 110)";
    };
    // r-3-VM's helper failed long before the others timed out; its record still comes third.
    EXPECT_EQ(records, (std::vector<std::string>{
                           timed_out("127.0.0.1"), timed_out("127.0.0.2"),
                           "ERROR libvirt: run command \"" + Routers::get().helper() +
                               " getLinkLocalAddr 'r-3-VM'\" failed, error: \"no such router\\n\"",
                           timed_out("127.0.0.3"), timed_out("127.0.0.4")}));
    Routers::get().take_calls();
}

TEST_F(CollectSnat, NoRoutersMeansNoCommandAtAll) {
    EXPECT_EQ(collect({}), Table{});
    EXPECT_EQ(Routers::get().take_calls(), std::vector<std::string>{});
}

TEST(SnatPass, TheRouterCountersOfAMacReachItsGaugesAndTheDocument) {
    auto& broker = plumo::testing::amqp::Broker::get();
    plumo::testing::amqp::take_all();
    auto opened = pkg::amqp::AMQP::open(broker.endpoint());
    ASSERT_TRUE(opened);

    PassContext context{{.helper = pkg::helper::HostHelper(Routers::get().helper()),
                         .routers = {Routers::get().ssh()}}};
    spawn(*std::move(opened), "test://" PLUMO_FIXTURES_DIR "/collector/host.xml", context);
    ASSERT_TRUE(context.sender.wait_idle(10s));

    auto messages = plumo::testing::amqp::take_all();
    ASSERT_EQ(messages.size(), 1u);
    auto doc = nlohmann::json::parse(messages[0].body);
    // libvirt lists the domains of a host in no fixed order.
    nlohmann::json traffics;
    for (const auto& domain : doc["domains"]) {
        if (domain["name"] == "i-web01") traffics = domain["traffics"];
    }
    ASSERT_EQ(traffics.size(), 2u);
    EXPECT_EQ(traffics[0]["mac"], "02:00:00:00:00:01");
    EXPECT_EQ(traffics[0]["snat_traffic"],
              nlohmann::json::parse(R"({"rx_bytes":100.0,"tx_bytes":200.0})"));
    EXPECT_TRUE(traffics[1]["snat_traffic"].is_null());

    std::string page = exposition();
    for (const auto& [family, value] :
         {std::pair{"plumo_snat_traffic_receive_bytes_total", "100"},
          std::pair{"plumo_snat_traffic_transmit_bytes_total", "200"}}) {
        std::string series = std::string(family) + "{HOST=\"" + host_name() +
                             "\",MAC=\"02:00:00:00:00:01\",VM=\"i-web01\"} " + value + "\n";
        EXPECT_NE(page.find(series), std::string::npos) << series << "\n" << page;
        EXPECT_EQ(page.find(std::string(family) + "{HOST=\"" + host_name() +
                            "\",MAC=\"02:00:00:00:00:02\""),
                  std::string::npos);
    }
}

// A router that cannot be read may still hold every MAC, so a pass in which one could not be
// read forgets no static-NAT series, however many such passes there are: only a pass that read
// every router counts one against a MAC none of them reports.
TEST(SnatPass, APassWithARouterThatCannotBeReadForgetsNoStaticNatSeries) {
    plumo::testing::TempDir dir;
    const std::filesystem::path helper = dir.path() / "vm_helper";
    const std::filesystem::path down = dir.path() / "down";
    // The routers' own helper, but for r-7-VM's address while `down` exists.
    Routers::install(helper,
                     "#!/bin/bash\n"
                     "if [ \"$1 $2\" = 'getLinkLocalAddr r-7-VM' ] && [ -e '" +
                         down.string() +
                         "' ]; then\n"
                         "  echo 'router down' >&2; exit 1\n"
                         "fi\n"
                         "exec '" +
                         Routers::get().helper() + "' \"$@\"\n");
    const std::string series = "plumo_snat_traffic_receive_bytes_total{HOST=\"" + host_name() +
                               "\",MAC=\"02:00:00:00:00:01\",VM=\"i-web01\"} ";
    for (Collection collection : {Collection::fresh, Collection::lean}) {
        SCOPED_TRACE(collection == Collection::fresh ? "fresh" : "lean");
        std::filesystem::remove(down);
        PassContext context{
            {.helper = pkg::helper::HostHelper(helper.string()),
             .routers = {Routers::get().ssh()},
             // The lean pass asks the helper again every pass.
             .options = {.forget_gone_after = 1, .collection = collection, .helper_refresh = 0}}};
        auto pass = [&context] {
            auto opened = pkg::amqp::AMQP::open(plumo::testing::amqp::Broker::get().endpoint());
            ASSERT_TRUE(opened);
            ASSERT_TRUE(spawn(*std::move(opened),
                              "test://" PLUMO_FIXTURES_DIR "/collector/host.xml", context));
            ASSERT_TRUE(context.sender.wait_idle(10s));
        };
        ASSERT_NO_FATAL_FAILURE(pass());
        ASSERT_NE(exposition().find(series), std::string::npos);
        plumo::testing::write_file(down, "");
        for (int i = 0; i < 3; ++i) {
            ASSERT_NO_FATAL_FAILURE(pass());
            EXPECT_NE(exposition().find(series), std::string::npos) << "pass " << i;
        }
    }
    plumo::testing::amqp::take_all();
    Routers::get().take_calls();
}

}  // namespace
}  // namespace plumo::collector::libvirt
