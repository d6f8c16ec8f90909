#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libvirt/virterror.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "guests.hpp"
#include "pkg/libvirt/detail/init.hpp"
#include "pkg/libvirt/hypervisor.hpp"
#include "pkg/libvirt/records.hpp"
#include "registry_reading.hpp"
#include "reported.hpp"
#include "support.hpp"

namespace plumo::pkg::libvirt {
namespace {

using plumo::testing::failures;

using namespace std::chrono_literals;
using Names = std::set<std::string>;

const std::string SCRIPT = PLUMO_SOURCE_DIR "/scripts/libvirtd.sh";

// A private libvirtd with the QEMU driver, started for one test and stopped with its guests.
class RealLibvirtd : public ::testing::Test {
  protected:
    void SetUp() override {
        init_libvirt();  // as the service does before its first connection
        port_ = plumo::testing::free_port();
        uri_ = "qemu+tcp://root@127.0.0.1:" + std::to_string(port_) + "/system";
        ASSERT_NO_FATAL_FAILURE(daemon("start"));
        admin_.reset(virConnectOpen(uri_.c_str()));
        ASSERT_NE(admin_, nullptr) << "cannot reach the private libvirtd at " << uri_;
    }

    void TearDown() override {
        admin_.reset();
        daemon("stop");
    }

    void daemon(const std::string& verb) {
        std::vector<std::string> argv = {"bash", SCRIPT, verb, dir_.path().string()};
        if (verb == "start") argv.push_back(std::to_string(port_));
        plumo::testing::ProcessResult r = plumo::testing::run_process(argv, {}, 120s);
        ASSERT_EQ(r.exit_status, 0) << "libvirtd.sh " << verb << ": " << r.out << r.err;
    }

    // Interface names live in the host's namespace: the port keeps them apart from other runs.
    std::string tap(char which) const { return "pl" + std::to_string(port_) + which; }

    void define(const std::string& name) {
        virDomainPtr d =
            virDomainDefineXML(admin_.get(), plumo::testing::guest_xml(name, {}).c_str());
        ASSERT_NE(d, nullptr) << virGetLastErrorMessage();
        virDomainFree(d);
    }

    void create(const std::string& name, const std::vector<plumo::testing::GuestNic>& nics,
                bool paused) {
        virDomainPtr d =
            virDomainCreateXML(admin_.get(), plumo::testing::guest_xml(name, nics).c_str(),
                               paused ? VIR_DOMAIN_START_PAUSED : 0);
        ASSERT_NE(d, nullptr) << virGetLastErrorMessage();
        virDomainFree(d);
        // Without IPv6 the host sends nothing into the taps by itself.
        for (const auto& nic : nics) {
            plumo::testing::write_file("/proc/sys/net/ipv6/conf/" + nic.device + "/disable_ipv6",
                                       "1");
        }
    }

    struct CloseConnection {
        void operator()(virConnectPtr c) const { virConnectClose(c); }
    };

    plumo::testing::TempDir dir_;
    uint16_t port_ = 0;
    std::string uri_;
    std::unique_ptr<std::remove_pointer_t<virConnectPtr>, CloseConnection> admin_;
};

TEST_F(RealLibvirtd, ListsTheInventoryAndCountsFramesOnTheHostSide) {
    const std::string mac_a = "02:00:4c:5e:10:01", mac_b = "02:00:4c:5e:10:02";
    ASSERT_NO_FATAL_FAILURE(create("i-web01", {{mac_a, tap('a')}, {mac_b, tap('b')}}, false));
    ASSERT_NO_FATAL_FAILURE(create("r-vr01", {{"0e:00:a9:fe:10:03", tap('r')}}, true));
    ASSERT_NO_FATAL_FAILURE(define("i-off01"));
    ASSERT_NO_FATAL_FAILURE(define("v-2-VM"));

    Result<Libvirt> conn = Libvirt::open(uri_);
    ASSERT_TRUE(conn.ok());
    Result<std::vector<BaseVM>> inventory = conn->get_all_base_vm();
    ASSERT_TRUE(inventory.ok());
    Names all, routers, users;
    for (const BaseVM& vm : *inventory) all.insert(vm.name());
    for (const auto& vm : virtual_routers(*inventory)) routers.insert(vm.name());
    for (const auto& vm : user_vms(*inventory)) users.insert(vm.name());
    EXPECT_EQ(all, (Names{"i-web01", "r-vr01", "i-off01", "v-2-VM"}));
    EXPECT_EQ(routers, (Names{"r-vr01"}));
    EXPECT_EQ(users, (Names{"i-web01", "i-off01"}));

    const BaseVM* web = nullptr;
    for (const BaseVM& vm : *inventory) {
        if (vm.name() == "i-web01") web = &vm;
    }
    ASSERT_NE(web, nullptr);
    Result<NicTraffic> a0 = web->get_nic_traffic(tap('a')), b0 = web->get_nic_traffic(tap('b'));
    ASSERT_TRUE(a0 && b0);

    // Frames the host sends into the tap are what the VM receives: host side, they are tx.
    const int frames = 20;
    const size_t size = 100;
    ASSERT_EQ(plumo::testing::send_frames(tap('a'), mac_a, frames, size), std::nullopt);
    std::optional<NicTraffic> a1;
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        Result<NicTraffic> read = web->get_nic_traffic(tap('a'));
        ASSERT_TRUE(read);
        a1 = *read;
        if (a1->tx_packets >= a0->tx_packets + frames) break;
    }
    EXPECT_EQ(a1->tx_packets - a0->tx_packets, frames);
    EXPECT_EQ(a1->tx_bytes - a0->tx_bytes, frames * size);
    EXPECT_EQ(a1->rx_packets, a0->rx_packets);  // the guest sent nothing
    Result<NicTraffic> b1 = web->get_nic_traffic(tap('b'));
    ASSERT_TRUE(b1);
    EXPECT_EQ(b1->tx_packets, b0->tx_packets);

    // A shut-off tenant has no counters to read.
    for (const BaseVM& vm : *inventory) {
        if (vm.name() != "i-off01") continue;
        Result<NicTraffic> off = vm.get_nic_traffic(tap('z'));
        ASSERT_FALSE(off.ok());
        EXPECT_EQ(off.error().as<errors::kind::GetDomainNicStats>()->cause.code,
                  VIR_ERR_OPERATION_INVALID);
    }
}

TEST_F(RealLibvirtd, DaemonGoneFailsTheNextOpenUntilItIsBack) {
    ASSERT_NO_FATAL_FAILURE(define("i-keep01"));
    Result<Libvirt> before = Libvirt::open(uri_);
    ASSERT_TRUE(before.ok());
    admin_.reset();

    ASSERT_NO_FATAL_FAILURE(daemon("kill"));
    // A connection from before the crash cannot list any more.
    Result<std::vector<BaseVM>> stale = before->get_all_base_vm();
    ASSERT_FALSE(stale.ok());
    EXPECT_NE(stale.error().as<errors::kind::GetAllDomain>(), nullptr);

    double failed = failures<errors::kind::ConnectLibvirt>({{"URI", uri_}}).value_or(0);
    Result<Libvirt> down = plumo::testing::reported(Libvirt::open(uri_));
    ASSERT_FALSE(down.ok());
    const auto* e = down.error().as<errors::kind::ConnectLibvirt>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->uri, uri_);
    EXPECT_NE(e->cause.message.find("Connection refused"), std::string::npos) << e->cause.message;
    EXPECT_EQ(failures<errors::kind::ConnectLibvirt>({{"URI", uri_}}).value_or(0), failed + 1);

    ASSERT_NO_FATAL_FAILURE(daemon("start"));
    Result<Libvirt> back = Libvirt::open(uri_);
    ASSERT_TRUE(back.ok());
    Result<std::vector<BaseVM>> inventory = back->get_all_base_vm();
    ASSERT_TRUE(inventory.ok());
    ASSERT_EQ(inventory->size(), 1u);
    EXPECT_EQ(inventory->front().name(), "i-keep01");
    EXPECT_EQ(failures<errors::kind::ConnectLibvirt>({{"URI", uri_}}).value_or(0), failed + 1);
}

// Runs `f` when it goes out of scope.
template <typename F>
struct Finally {
    F f;
    ~Finally() { f(); }
};
template <typename F>
Finally(F) -> Finally<F>;  // clang 14 deduces no aggregate's arguments by itself

size_t threads_of_this_process() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

// A frozen daemon's sockets still accept, but nothing answers. Calls on open connections are
// cut by keep-alive and fail as their own error kinds; the open, which libvirt cannot bound,
// gives up after its own bound and keeps one attempt in flight however often it is retried.
// Thawed, the daemon serves the next open at once.
TEST_F(RealLibvirtd, AFrozenDaemonFailsEachCallWithinItsBoundAndServesAgainOnceThawed) {
    const std::string mac = "02:00:4c:5e:10:11";
    ASSERT_NO_FATAL_FAILURE(create("i-web01", {{mac, tap('a')}}, true));
    const Timeouts quick{.open = 3s, .keepalive_interval = 1, .keepalive_count = 2};
    Result<Libvirt> listing = Libvirt::open(uri_, quick);
    Result<Libvirt> reading = Libvirt::open(uri_, quick);
    ASSERT_TRUE(listing.ok() && reading.ok());
    Result<std::vector<BaseVM>> inventory = reading->get_all_base_vm();
    ASSERT_TRUE(inventory.ok());
    ASSERT_EQ(inventory->size(), 1u);
    admin_.reset();  // a connection without keep-alive would hang the test's own clean-up

    using Clock = std::chrono::steady_clock;
    ASSERT_NO_FATAL_FAILURE(daemon("freeze"));
    Finally thaw{[this] { daemon("thaw"); }};

    auto started = Clock::now();
    Result<std::vector<BaseVM>> listed = listing->get_all_base_vm();
    auto took = Clock::now() - started;
    ASSERT_FALSE(listed.ok());
    const auto* cut = listed.error().as<errors::kind::GetAllDomain>();
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->cause.code, VIR_ERR_INTERNAL_ERROR);
    EXPECT_EQ(cut->cause.domain, VIR_FROM_RPC);
    EXPECT_NE(cut->cause.message.find("keepalive timeout"), std::string::npos)
        << cut->cause.message;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 6s);

    // The other connection's keep-alive has given up on the daemon meanwhile.
    const std::map<std::string, std::string> nic = {{"VM", "i-web01"}, {"DEVICE", tap('a')}};
    const double stats_failed = failures<errors::kind::GetDomainNicStats>(nic).value_or(0);
    started = Clock::now();
    Result<NicTraffic> stats =
        plumo::testing::reported(inventory->front().get_nic_traffic(tap('a')));
    EXPECT_LT(Clock::now() - started, 6s);
    ASSERT_FALSE(stats.ok());
    const auto* stats_cut = stats.error().as<errors::kind::GetDomainNicStats>();
    ASSERT_NE(stats_cut, nullptr);
    EXPECT_EQ(stats_cut->cause.domain, VIR_FROM_RPC);
    EXPECT_EQ(failures<errors::kind::GetDomainNicStats>(nic).value_or(0), stats_failed + 1);

    const std::map<std::string, std::string> by_uri = {{"URI", uri_}};
    const double open_failed = failures<errors::kind::ConnectLibvirt>(by_uri).value_or(0);
    const size_t threads = threads_of_this_process();
    for (int attempt = 0; attempt < 2; ++attempt) {
        started = Clock::now();
        Result<Libvirt> frozen = plumo::testing::reported(Libvirt::open(uri_, quick));
        took = Clock::now() - started;
        ASSERT_FALSE(frozen.ok());
        const auto* e = frozen.error().as<errors::kind::ConnectLibvirt>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->uri, uri_);
        EXPECT_EQ(e->cause.code, VIR_ERR_OPERATION_TIMEOUT);
        EXPECT_EQ(e->cause.message, "no answer from the hypervisor within 3 s");
        EXPECT_GE(took, 3s);
        EXPECT_LT(took, 4s);
    }
    EXPECT_EQ(failures<errors::kind::ConnectLibvirt>(by_uri).value_or(0), open_failed + 2);
    EXPECT_EQ(threads_of_this_process(), threads + 1) << "one open in flight, not one per try";

    ASSERT_NO_FATAL_FAILURE(daemon("thaw"));
    started = Clock::now();
    Result<Libvirt> back = Libvirt::open(uri_, quick);
    ASSERT_TRUE(back.ok());
    EXPECT_LT(Clock::now() - started, 2s);
    Result<std::vector<BaseVM>> again = back->get_all_base_vm();
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(again->size(), 1u);
    EXPECT_TRUE(again->front().get_nic_traffic(tap('a')).ok());
    EXPECT_EQ(failures<errors::kind::ConnectLibvirt>(by_uri).value_or(0), open_failed + 2);
    // The attempt that was in flight has ended with the thaw.
    EXPECT_TRUE([&] {
        for (auto until = Clock::now() + 5s; Clock::now() < until;
             std::this_thread::sleep_for(50ms)) {
            if (threads_of_this_process() <= threads) return true;
        }
        return false;
    }());
}

}  // namespace
}  // namespace plumo::pkg::libvirt
