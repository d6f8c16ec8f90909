// The lean pass against a real libvirtd: while nothing changes it writes what the fresh pass
// writes, and it asks the helper again exactly when libvirt shows a change, when an answer
// failed, or when the refresh period is over.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collector/libvirt/spawn.hpp"
#include "pass_record.hpp"
#include "private_libvirtd.hpp"
#include "routers.hpp"
#include "support.hpp"

namespace plumo::collector::libvirt {
namespace {

using namespace std::chrono_literals;
using plumo::testing::GuestNic;
using testing::expect_same_pass;
using testing::PassRecord;
using testing::record_pass;
using testing::Routers;
using Names = std::set<std::string>;

const std::string LIBVIRTD_SCRIPT = PLUMO_SOURCE_DIR "/scripts/libvirtd.sh";

// The guests of the host, all paused or shut off, so their counters stay as they are:
//   i-lean-web   two NICs, the first one's MAC in r-1-VM's static-NAT table; hot-pluggable
//   i-lean-gone  one NIC, and one more that only the helper knows
//   i-lean-off   shut off, with a NIC the helper names (no counters to read)
//   i-lean-none  shut off, no NICs
//   i-lean-fail  shut off; the helper fails
//   r-1-VM       a router that answers; r-3-VM: the helper fails; r-5-VM: its script fails
// The helper answers a tenant from the file nics/NAME, fails for one that has fail/NAME, and
// hands the routers to the router fixture's helper; it writes every VM it is asked about to
// the file calls.
class LeanOnRealLibvirtd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(daemon().failure(), "");
        const std::string p = "pl" + std::to_string(daemon().port());
        web_ = {{"02:00:00:00:00:01", p + "w0"}, {"02:00:4c:5e:40:02", p + "w1"}};
        plugged_ = {"02:00:4c:5e:40:03", p + "w2"};
        gone_ = {{"02:00:4c:5e:40:04", p + "g0"}, {"02:00:4c:5e:40:05", p + "gx"}};
        off_ = {"02:00:4c:5e:40:06", p + "o0"};

        dir_ = std::make_unique<plumo::testing::TempDir>();
        std::filesystem::create_directories(dir_->path() / "nics");
        std::filesystem::create_directories(dir_->path() / "fail");
        Routers::install(helper(),
                         "#!/bin/bash\n"
                         "dir='" +
                             dir_->path().string() +
                             "'\n"
                             "echo \"$2\" >> \"$dir/calls\"\n"
                             "if [ -e \"$dir/fail/$2\" ]; then\n"
                             "  echo \"no such VM: $2\" >&2; exit 1\n"
                             "fi\n"
                             "case $2 in r-*) exec '" +
                             Routers::get().helper() +
                             "' \"$@\" ;; esac\n"
                             "exec cat -- \"$dir/nics/$2\"\n");
        set_nics("i-lean-web", web_);
        set_nics("i-lean-gone", gone_);
        set_nics("i-lean-off", {off_});
        set_nics("i-lean-none", {});
        plumo::testing::write_file(dir_->path() / "fail" / "i-lean-fail", "");

        ASSERT_NO_FATAL_FAILURE(start("i-lean-web", web_, true));
        ASSERT_NO_FATAL_FAILURE(start("i-lean-gone", {gone_[0]}));
        for (const char* name :
             {"i-lean-off", "i-lean-none", "i-lean-fail", "r-1-VM", "r-3-VM", "r-5-VM"}) {
            ASSERT_EQ(daemon().define(name, {}), "");
        }
    }

    static void TearDownTestSuite() {
        for (const char* name : {"i-lean-web", "i-lean-gone", "i-lean-off", "i-lean-none",
                                 "i-lean-fail", "r-1-VM", "r-3-VM", "r-5-VM"}) {
            daemon().virsh({"destroy", name});
            daemon().virsh({"undefine", name});
        }
        dir_.reset();
    }

    void SetUp() override { take_calls(); }

    static contrib::PrivateLibvirtd& daemon() { return contrib::PrivateLibvirtd::get(); }
    static std::string helper() { return (dir_->path() / "vm_helper").string(); }

    static void set_nics(const std::string& vm, const std::vector<GuestNic>& nics) {
        std::string lines;
        for (const GuestNic& nic : nics) lines += nic.device + " " + nic.mac + "\n";
        plumo::testing::write_file(dir_->path() / "nics" / vm, lines);
    }

    // Defines the guest and starts it paused; with `pluggable`, NICs can be added while it
    // runs. Without IPv6 the host sends nothing into its taps, so their counters stay.
    static void start(const std::string& vm, const std::vector<GuestNic>& nics,
                      bool pluggable = false) {
        std::string xml = plumo::testing::guest_xml(vm, nics);
        if (pluggable) xml.insert(xml.find("<devices>"), "<features><acpi/></features>");
        const std::filesystem::path file = dir_->path() / (vm + ".xml");
        plumo::testing::write_file(file, xml);
        auto defined = daemon().virsh({"define", file.string()});
        ASSERT_EQ(defined.exit_status, 0) << defined.err;
        ASSERT_NO_FATAL_FAILURE(start_again(vm, nics));
    }

    static void start_again(const std::string& vm, const std::vector<GuestNic>& nics) {
        auto started = daemon().virsh({"start", "--paused", vm});
        ASSERT_EQ(started.exit_status, 0) << started.err;
        for (const GuestNic& nic : nics) {
            plumo::testing::write_file("/proc/sys/net/ipv6/conf/" + nic.device + "/disable_ipv6",
                                       "1");
        }
    }

    // The VMs the helper was asked about since the last time.
    static Names take_calls() {
        const std::filesystem::path calls = dir_->path() / "calls";
        Names names;
        if (!std::filesystem::exists(calls)) return names;
        std::istringstream lines(plumo::testing::read_file(calls));
        for (std::string name; std::getline(lines, name);) names.insert(name);
        std::filesystem::remove(calls);
        return names;
    }

    static PassSettings settings(Collection collection, uint64_t helper_refresh = 3600) {
        return {.helper = pkg::helper::HostHelper(helper()),
                .routers = {Routers::get().ssh()},
                .options = {.collection = collection, .helper_refresh = helper_refresh}};
    }

    static PassRecord pass(PassContext& context) { return record_pass(context, daemon().uri()); }

    // The ids of the daemon's clients, through its admin socket.
    static Names clients() {
        auto listed = plumo::testing::run_process(
            {"virt-admin", "-c",
             "libvirtd:///system?socket=" + (daemon().run_dir() / "libvirt-admin-sock").string(),
             "srv-clients-list", "libvirtd"},
            {}, 30s);
        EXPECT_EQ(listed.exit_status, 0) << listed.err;
        Names ids;
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string id;
            if (words >> id && std::all_of(id.begin(), id.end(), ::isdigit)) ids.insert(id);
        }
        return ids;
    }

    static inline std::unique_ptr<plumo::testing::TempDir> dir_;
    static inline std::vector<GuestNic> web_, gone_;
    static inline GuestNic plugged_, off_;
    // Asked at every pass: their answer fails (r-5-VM's address is good, but the router could
    // not be read with it).
    static inline const Names FAILING = {"i-lean-fail", "r-3-VM", "r-5-VM"};
};

TEST_F(LeanOnRealLibvirtd, WritesWhatTheFreshPassWritesWhileNothingChanges) {
    PassContext fresh_context{settings(Collection::fresh)};
    const PassRecord fresh = pass(fresh_context);
    const Names everyone = take_calls();
    EXPECT_EQ(everyone, (Names{"i-lean-web", "i-lean-gone", "i-lean-off", "i-lean-none",
                               "i-lean-fail", "r-1-VM", "r-3-VM", "r-5-VM"}));

    PassContext lean{settings(Collection::lean)};
    const PassRecord first = pass(lean);
    EXPECT_EQ(take_calls(), everyone);
    expect_same_pass(first, fresh);
    for (int again = 0; again < 2; ++again) {
        const PassRecord later = pass(lean);
        EXPECT_EQ(take_calls(), FAILING);
        expect_same_pass(later, fresh);
    }

    // What is compared: every kind of tenant and router, each failure logged once.
    auto logged = [&](const std::string& text) {
        return std::count_if(fresh.log.begin(), fresh.log.end(),
                             [&](const auto& line) { return line.find(text) != line.npos; });
    };
    EXPECT_EQ(fresh.log.size(), 5u);
    EXPECT_EQ(logged(" getNic 'i-lean-fail'\" failed"), 1);
    EXPECT_EQ(logged("get domain \"i-lean-gone\" nic \"" + gone_[1].device + "\" stats failed"), 1);
    EXPECT_EQ(logged("get domain \"i-lean-off\" nic \"" + off_.device + "\" stats failed"), 1);
    EXPECT_EQ(logged(" getLinkLocalAddr 'r-3-VM'\" failed"), 1);
    EXPECT_EQ(logged("ssh \"127.0.0.4\" run command"), 1);
    EXPECT_EQ(fresh.counted.size(), 5u);
    const std::string web_nic = R"({"mac":"02:00:00:00:00:01","device":")" + web_[0].device +
                                R"(","nic_traffic":{"rx_bytes":0.0,)";
    EXPECT_NE(fresh.document.find(web_nic), std::string::npos) << fresh.document;
    EXPECT_NE(fresh.document.find(R"("snat_traffic":{"rx_bytes":100.0,"tx_bytes":200.0})"),
              std::string::npos);
    EXPECT_NE(fresh.document.find(R"({"name":"i-lean-none","traffics":[]})"), std::string::npos);
}

// Each change libvirt shows makes the helper be asked about that VM at the next pass, and only
// then; the failed answers are asked for at every pass.
TEST_F(LeanOnRealLibvirtd, AsksTheHelperAgainWhenLibvirtShowsAChange) {
    PassContext lean{settings(Collection::lean)};
    pass(lean);
    take_calls();
    pass(lean);
    EXPECT_EQ(take_calls(), FAILING);

    struct Change {
        std::string what;
        std::string vm;
        std::function<void()> make;
        size_t nics_in_document;  // of the VM, after the change
    };
    const std::vector<Change> changes = {
        {"a NIC added", "i-lean-web",
         [] {
             const std::filesystem::path file = dir_->path() / "nic.xml";
             plumo::testing::write_file(
                 file, "<interface type='ethernet'><mac address='" + plugged_.mac +
                           "'/><target dev='" + plugged_.device +
                           "' managed='yes'/><model type='rtl8139'/><rom enabled='no'/>"
                           "</interface>");
             auto attached =
                 daemon().virsh({"attach-device", "i-lean-web", file.string(), "--live"});
             ASSERT_EQ(attached.exit_status, 0) << attached.err;
             plumo::testing::write_file(
                 "/proc/sys/net/ipv6/conf/" + plugged_.device + "/disable_ipv6", "1");
             set_nics("i-lean-web", {web_[0], web_[1], plugged_});
         },
         3},
        {"destroyed and started again: a new id", "i-lean-web",
         [] {
             ASSERT_EQ(daemon().virsh({"destroy", "i-lean-web"}).exit_status, 0);
             set_nics("i-lean-web", web_);  // the NIC added while it ran is gone with it
             ASSERT_NO_FATAL_FAILURE(start_again("i-lean-web", web_));
         },
         2},
        {"replaced by another domain of the same name: a new UUID", "i-lean-off",
         [] {
             ASSERT_EQ(daemon().virsh({"undefine", "i-lean-off"}).exit_status, 0);
             ASSERT_EQ(daemon().define("i-lean-off", {}), "");
         },
         0},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        ASSERT_NO_FATAL_FAILURE(change.make());
        Names expected = FAILING;
        expected.insert(change.vm);
        const PassRecord after = pass(lean);
        EXPECT_EQ(take_calls(), expected);
        const std::string name = "\"name\":\"" + change.vm + "\"";
        const size_t at = after.document.find(name);
        ASSERT_NE(at, std::string::npos) << after.document;
        const std::string domain = after.document.substr(at, after.document.find("]}", at) - at);
        size_t nics = 0;
        for (size_t from = 0; (from = domain.find("\"mac\"", from)) != domain.npos; ++from) ++nics;
        EXPECT_EQ(nics, change.nics_in_document) << domain;

        pass(lean);
        EXPECT_EQ(take_calls(), FAILING);
    }
}

// Nothing changes, and yet each answer is at most the refresh period old: the helper is asked
// about every VM again within each period, though not at every pass.
TEST_F(LeanOnRealLibvirtd, AsksAgainOnceTheRefreshPeriodIsOver) {
    const auto refresh = 2s;
    PassContext lean{settings(Collection::lean, 2)};
    std::vector<std::chrono::steady_clock::time_point> asked;
    const auto started = std::chrono::steady_clock::now();
    int passes = 0;
    while (std::chrono::steady_clock::now() - started < 3 * refresh + 500ms) {
        const auto at = std::chrono::steady_clock::now();
        pass(lean);
        ++passes;
        if (take_calls().contains("i-lean-web")) asked.push_back(at);
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_GE(asked.size(), 3u) << "in " << passes << " passes";
    EXPECT_LT(asked.size(), static_cast<size_t>(passes) * 2 / 3);
    for (size_t i = 1; i < asked.size(); ++i) {
        // Asked at the first pass after its answer ran out: at most a period and a pass later.
        EXPECT_LE(asked[i] - asked[i - 1], refresh + 1500ms) << "ask " << i;
    }
}

// One connection serves every pass; when the daemon goes and comes back, the next pass opens
// a new one and writes what a fresh pass writes (the guests kept their ids across the daemon's
// restart, so their answers still hold).
TEST_F(LeanOnRealLibvirtd, KeepsOneConnectionAndOpensANewOneWhenTheDaemonComesBack) {
    PassContext lean{settings(Collection::lean)};
    pass(lean);
    take_calls();
    const Names connection = clients();
    ASSERT_EQ(connection.size(), 1u);
    pass(lean);
    EXPECT_EQ(clients(), connection);
    take_calls();

    const std::string dir = daemon().run_dir().parent_path().string();
    auto killed = plumo::testing::run_process({"bash", LIBVIRTD_SCRIPT, "kill", dir}, {}, 60s);
    ASSERT_EQ(killed.exit_status, 0) << killed.err;
    auto started = plumo::testing::run_process(
        {"bash", LIBVIRTD_SCRIPT, "start", dir, std::to_string(daemon().port())}, {}, 120s);
    ASSERT_EQ(started.exit_status, 0) << started.err;

    const PassRecord after = pass(lean);
    EXPECT_EQ(take_calls(), FAILING);
    const Names reconnected = clients();
    ASSERT_EQ(reconnected.size(), 1u);
    EXPECT_NE(reconnected, connection);
    PassContext fresh{settings(Collection::fresh)};
    expect_same_pass(after, pass(fresh));
}

}  // namespace
}  // namespace plumo::collector::libvirt
