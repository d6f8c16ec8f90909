#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "../../unit/libvirt/failures.hpp"
#include "collector/hostname.hpp"
#include "collector/libvirt/publish.hpp"
#include "collector/libvirt/spawn.hpp"
#include "metrics/encoder.hpp"
#include "pkg/libvirt/hypervisor.hpp"
#include "pkg/libvirt/static_nat.hpp"
#include "rabbitmq_broker.hpp"
#include "support.hpp"

// Test programs are built per folder; the SSH tests' private-server fixture is compiled into
// this one as well.
#include "ssh_server.hpp"

namespace plumo::collector::libvirt {
namespace {

using namespace std::chrono_literals;
namespace lv = pkg::libvirt;
using lv::testing::failures;
using plumo::testing::read_file;
using plumo::testing::TempDir;
using plumo::testing::write_file;

// Routers on loopback for the whole program: one sshd listening on 127.0.0.1, .2 and .4, a
// router script that answers after the address it was reached on, and a host helper that
// knows every router's address and logs each call.
//   r-1-VM: "  127.0.0.1 \n" (white space to trim), two entries
//   r-2-VM: 127.0.0.2, one entry shared with r-1-VM and one of its own
//   r-3-VM: the helper fails
//   r-4-VM: 127.0.0.3, where nothing listens
//   r-5-VM: 127.0.0.4, where the script exits 1
//   r-7-VM: as r-1-VM (the collector's host fixture)
class Routers {
  public:
    static Routers& get() {
        static Routers routers;
        return routers;
    }

    pkg::ssh::Params ssh() const {
        return {.port = server_->port(),
                .user = "root",
                .key_path = path("id_ed25519"),
                .known_hosts_path = path("known_hosts"),
                .connect_timeout = 2s,
                .session_timeout = 5s};
    }
    std::string helper() const { return path("vm_helper"); }

    // The helper's calls since the last time they were taken.
    std::vector<std::string> take_calls() const {
        std::vector<std::string> calls;
        if (!std::filesystem::exists(path("calls"))) return calls;
        std::string all = read_file(path("calls"));
        std::filesystem::remove(path("calls"));
        for (size_t start = 0, end; (end = all.find('\n', start)) != all.npos; start = end + 1) {
            calls.push_back(all.substr(start, end - start));
        }
        return calls;
    }

  private:
    Routers() {
        std::string key = plumo::testing::make_key(path("id_ed25519"), "ed25519");
        server_ = std::make_unique<plumo::testing::SshServer>(
            dir_.path() / "sshd", key,
            std::vector<std::string>{"ListenAddress 127.0.0.2", "ListenAddress 127.0.0.4"});
        std::string scanned = server_->scan_host_keys();
        std::string known;
        for (const char* addr : {"127.0.0.1", "127.0.0.2", "127.0.0.4"}) {
            std::string lines = scanned;
            const std::string host = "[" + std::string(addr) + "]";
            for (size_t at = 0; (at = lines.find("[127.0.0.1]", at)) != lines.npos;) {
                lines.replace(at, 11, host);
                at += host.size();
            }
            known += lines;
        }
        write_file(path("known_hosts"), known);

        // sshd gives remote commands dir/sshd/home as /root: this is the fixed script path.
        install(dir_.path() / "sshd" / "home" / "get_static_nat_traffic",
                "#!/bin/sh\n"
                "set -- $SSH_CONNECTION\n"
                "case \"$3\" in\n"
                "  127.0.0.1) printf '02:00:00:00:00:01 100 200\\nshared 1 2\\n' ;;\n"
                "  127.0.0.2) printf 'shared 3 4\\n02:00:00:00:00:09 5 6\\n' ;;\n"
                "  *) exit 1 ;;\n"
                "esac\n");
        install(helper(),
                "#!/bin/bash\n"
                "echo \"$*\" >> '" +
                    path("calls") +
                    "'\n"
                    "case \"$1 $2\" in\n"
                    "  'getLinkLocalAddr r-1-VM'|'getLinkLocalAddr r-7-VM') printf '  127.0.0.1 "
                    "\\n' ;;\n"
                    "  'getLinkLocalAddr r-2-VM') echo 127.0.0.2 ;;\n"
                    "  'getLinkLocalAddr r-3-VM') echo 'no such router' >&2; exit 1 ;;\n"
                    "  'getLinkLocalAddr r-4-VM') echo 127.0.0.3 ;;\n"
                    "  'getLinkLocalAddr r-5-VM') echo 127.0.0.4 ;;\n"
                    "  'getNic i-web01') printf 'tap-web01-0 02:00:00:00:00:01\\n"
                    "tap-web01-1 02:00:00:00:00:02\\n' ;;\n"
                    "  'getNic i-db02') ;;\n"
                    "  *) echo \"unexpected call: $*\" >&2; exit 3 ;;\n"
                    "esac\n");
    }

    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

    static void install(const std::filesystem::path& file, const std::string& script) {
        write_file(file, script);
        std::filesystem::permissions(
            file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
    }

    TempDir dir_;
    std::unique_ptr<plumo::testing::SshServer> server_;
};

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

    static Table collect(const std::vector<lv::VirtualRouterVM>& routers) {
        lv::WorkPool workers(lv::default_concurrency());
        Table table;
        for (const auto& [key, t] :
             lv::collect_snat_traffic(routers, lv::HostHelper(Routers::get().helper()),
                                      {Routers::get().ssh()}, workers)) {
            table[key] = {t.rx_bytes, t.tx_bytes};
        }
        return table;
    }

    std::unique_ptr<lv::Libvirt> hypervisor_;
    std::vector<lv::BaseVM> inventory_;  // released before the connection
};

TEST_F(CollectSnat, TheLaterRouterInListOrderWinsOnEqualKeys) {
    EXPECT_EQ(collect(routers({"r-1-VM", "r-2-VM"})), (Table{{"02:00:00:00:00:01", {100, 200}},
                                                             {"shared", {3, 4}},
                                                             {"02:00:00:00:00:09", {5, 6}}}));
    EXPECT_EQ(collect(routers({"r-2-VM", "r-1-VM"})), (Table{{"02:00:00:00:00:01", {100, 200}},
                                                             {"shared", {1, 2}},
                                                             {"02:00:00:00:00:09", {5, 6}}}));
    EXPECT_EQ(Routers::get().take_calls(),
              (std::vector<std::string>{"getLinkLocalAddr r-1-VM", "getLinkLocalAddr r-2-VM",
                                        "getLinkLocalAddr r-2-VM", "getLinkLocalAddr r-1-VM"}));
}

TEST_F(CollectSnat, AFailingRouterIsSkippedAndCountedWhileTheOthersCount) {
    const std::string port = std::to_string(Routers::get().ssh().port);
    const std::string helper_cmd = Routers::get().helper() + " getLinkLocalAddr 'r-3-VM'";
    double helper_failed = failures("plumo_run_command_failed_total", {{"CMD", helper_cmd}});
    double refused =
        failures("plumo_ssh_connect_failed_total", {{"ADDR", "127.0.0.3"}, {"PORT", port}});
    double script_failed =
        failures("plumo_ssh_run_command_failed_total",
                 {{"ADDR", "127.0.0.4"}, {"CMD", "/root/get_static_nat_traffic"}});

    EXPECT_EQ(
        collect(routers({"r-1-VM", "r-3-VM", "r-4-VM", "r-5-VM", "r-2-VM"})),
        (Table{
            {"02:00:00:00:00:01", {100, 200}}, {"shared", {3, 4}}, {"02:00:00:00:00:09", {5, 6}}}));

    EXPECT_EQ(failures("plumo_run_command_failed_total", {{"CMD", helper_cmd}}), helper_failed + 1);
    EXPECT_EQ(failures("plumo_ssh_connect_failed_total", {{"ADDR", "127.0.0.3"}, {"PORT", port}}),
              refused + 1);
    EXPECT_EQ(failures("plumo_ssh_run_command_failed_total",
                       {{"ADDR", "127.0.0.4"}, {"CMD", "/root/get_static_nat_traffic"}}),
              script_failed + 1);
    EXPECT_EQ(Routers::get().take_calls().size(), 5u);
}

TEST_F(CollectSnat, NoRoutersMeansNoCommandAtAll) {
    EXPECT_EQ(collect({}), Table{});
    EXPECT_EQ(Routers::get().take_calls(), std::vector<std::string>{});
}

std::string exposition() {
    std::string out;
    EXPECT_FALSE(metrics::encode(metrics::registry(), out).has_value());
    return out;
}

TEST(SnatPass, TheRouterCountersOfAMacReachItsGaugesAndTheDocument) {
    auto& broker = plumo::testing::amqp::Broker::get();
    plumo::testing::amqp::take_all();
    auto opened = pkg::amqp::AMQP::open(broker.uri());
    ASSERT_TRUE(opened);

    PassContext context{
        {.helper = lv::HostHelper(Routers::get().helper()), .routers = {Routers::get().ssh()}}};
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
        std::string series = std::string(family) + "{HOST=\"" + HOSTNAME() +
                             "\",MAC=\"02:00:00:00:00:01\",VM=\"i-web01\"} " + value + "\n";
        EXPECT_NE(page.find(series), std::string::npos) << series << "\n" << page;
        EXPECT_EQ(page.find(std::string(family) + "{HOST=\"" + HOSTNAME() +
                            "\",MAC=\"02:00:00:00:00:02\""),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace plumo::collector::libvirt
