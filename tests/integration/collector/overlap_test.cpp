// The pass asks the helper and reads the routers side by side, yet writes the document, the
// gauges, the log and the counters of the pass that asks one question at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "collector/libvirt/spawn.hpp"
#include "pass_record.hpp"
#include "pkg/libvirt/hypervisor.hpp"
#include "routers.hpp"

namespace plumo::collector::libvirt {
namespace {

using namespace std::chrono_literals;
namespace lv = pkg::libvirt;
using testing::expect_same_pass;
using testing::PassRecord;
using testing::Routers;

const std::string HOST_URI = "test://" PLUMO_FIXTURES_DIR "/collector/overlap.xml";

// The tenants' helper: answers for the overlap host's own tenants and hands everything else
// to the router fixture's helper. It records when each call starts and ends, and first sleeps
// as long as the `delays` file says for the VM it is asked about ("name seconds" lines).
class SlowHelper {
  public:
    SlowHelper() {
        Routers::install(
            path(),
            "#!/bin/bash\n"
            "dir='" +
                dir_.path().string() +
                "'\n"
                "echo \"start $2 $(date +%s.%N)\" >> \"$dir/calls\"\n"
                "delay=$(awk -v n=\"$2\" '$1 == n {print $2}' \"$dir/delays\" "
                "2>/dev/null)\n"
                "[ -n \"$delay\" ] && sleep \"$delay\"\n"
                "echo \"end $2 $(date +%s.%N)\" >> \"$dir/calls\"\n"
                "case \"$1 $2\" in\n"
                "  'getNic i-bad') echo 'tap-bad-0 02:00:00:00:00:05 extra' ;;\n"
                "  'getNic i-gone') printf 'tap-gone-0 02:00:00:00:00:06\\n"
                "tap-gone-1 02:00:00:00:00:07\\n' ;;\n"
                "  'getNic i-n01') echo 'tap-n01-0 02:00:00:00:00:09' ;;\n"
                "  'getNic i-n'*) n=${2#i-n}; echo \"tap-n$n-0 02:00:00:00:01:$n\" ;;\n"
                "  *) exec '" +
                Routers::get().helper() +
                "' \"$@\" ;;\n"
                "esac\n");
    }

    std::string path() const { return (dir_.path() / "vm_helper").string(); }

    void set_delays(const std::map<std::string, double>& delays) const {
        std::ostringstream lines;
        for (const auto& [name, seconds] : delays) lines << name << ' ' << seconds << '\n';
        plumo::testing::write_file(dir_.path() / "delays", lines.str());
    }

    // Start and end, in seconds, of each call, by the VM it asked about; forgets them.
    std::map<std::string, std::pair<double, double>> take_calls() const {
        std::map<std::string, std::pair<double, double>> calls;
        std::istringstream in(plumo::testing::read_file(dir_.path() / "calls"));
        std::string what, name;
        double when = 0;
        while (in >> what >> name >> when) {
            (what == "start" ? calls[name].first : calls[name].second) = when;
        }
        std::filesystem::remove(dir_.path() / "calls");
        return calls;
    }

  private:
    plumo::testing::TempDir dir_;
};

PassSettings settings_for(const SlowHelper& helper, size_t concurrency) {
    return {.helper = pkg::helper::HostHelper(helper.path()),
            .routers = {Routers::get().ssh()},
            .concurrency = concurrency};
}

// One pass of `context` over the overlap host.
PassRecord record_pass(PassContext& context) {
    return testing::record_pass(context, HOST_URI, true);
}

PassRecord run_pass(const SlowHelper& helper, size_t concurrency) {
    PassContext context{settings_for(helper, concurrency)};
    return record_pass(context);
}

// The tenants of the overlap host in inventory order.
std::vector<std::string> tenants_in_inventory_order() {
    auto hypervisor = lv::Libvirt::open(HOST_URI);
    EXPECT_TRUE(hypervisor);
    auto inventory = hypervisor->get_all_base_vm();
    EXPECT_TRUE(inventory);
    std::vector<std::string> names;
    for (const lv::UserVM& user : lv::user_vms(*inventory)) names.push_back(user.name());
    return names;
}

TEST(OverlappedPass, WritesWhatThePassOneQuestionAtATimeWrites) {
    SlowHelper helper;
    const PassRecord sequential = run_pass(helper, 1);
    const PassRecord overlapped = run_pass(helper, default_concurrency());
    expect_same_pass(overlapped, sequential);

    // What is compared: every kind of failure the host holds, each logged once.
    auto logged = [&](const std::string& text) {
        return std::count_if(sequential.log.begin(), sequential.log.end(),
                             [&](const auto& line) { return line.find(text) != line.npos; });
    };
    EXPECT_EQ(sequential.log.size(), 8u);
    EXPECT_EQ(logged(" getNic 'i-broken'\" failed"), 1);
    EXPECT_EQ(logged("get domain \"i-bad\" nic failed"), 1);
    EXPECT_EQ(logged("get domain \"i-gone\" nic \"tap-gone-0\" stats failed"), 1);
    EXPECT_EQ(logged(" getLinkLocalAddr 'r-3-VM'\" failed"), 1);
    EXPECT_EQ(logged("ssh connect \"127.0.0.3:"), 1);
    EXPECT_EQ(logged("ssh \"127.0.0.4\" run command"), 1);
    EXPECT_EQ(logged("WARN libvirt: get domain snat traffic: not found addr"), 1);
    EXPECT_EQ(logged("snat rx_bytes parse error"), 1);
    EXPECT_EQ(sequential.counted.size(), 7u);
    EXPECT_NE(sequential.document.find(
                  R"({"mac":"02:00:00:00:00:09","device":"tap-n01-0","nic_traffic":)"),
              std::string::npos);
    EXPECT_NE(sequential.document.find(R"("snat_traffic":{"rx_bytes":5.0,"tx_bytes":6.0})"),
              std::string::npos);
}

TEST(OverlappedPass, SlowAnswersOverlapAndAreStillUsedInInventoryOrder) {
    SlowHelper helper;
    const PassRecord sequential = run_pass(helper, 1);
    helper.take_calls();

    // The later a tenant comes in the inventory, the sooner the helper answers for it. The
    // first one waits a second longer still, so that the tenants started beside it end first
    // even when starting the helper's processes takes a while on a loaded machine.
    const std::vector<std::string> tenants = tenants_in_inventory_order();
    ASSERT_GE(tenants.size(), 10u);
    std::map<std::string, double> delays;
    double all_delays = 0;
    for (size_t i = 0; i < tenants.size(); ++i) {
        all_delays += delays[tenants[i]] =
            0.1 * static_cast<double>(tenants.size() - i) + (i == 0 ? 1.0 : 0.0);
    }
    helper.set_delays(delays);
    const size_t concurrency = 4;
    const PassRecord overlapped = run_pass(helper, concurrency);
    const auto calls = helper.take_calls();

    expect_same_pass(overlapped, sequential);

    // From the helper's own record: never more than the bound at once, several most of the
    // time, and the first tenant's answer came after later tenants' answers. (The log and
    // the counters above are nevertheless those of the inventory order.)
    std::vector<std::pair<double, int>> edges;
    for (const std::string& name : tenants) {
        ASSERT_TRUE(calls.contains(name)) << name;
        edges.push_back({calls.at(name).first, +1});
        edges.push_back({calls.at(name).second, -1});
    }
    std::sort(edges.begin(), edges.end());
    // One question after another would take the sum of the delays.
    EXPECT_LT(edges.back().first - edges.front().first, all_delays * 0.75);
    int at_once = 0, most = 0;
    for (const auto& [when, step] : edges) most = std::max(most, at_once += step);
    EXPECT_GT(most, 1);
    EXPECT_LE(most, static_cast<int>(concurrency));
    const double first_ended = calls.at(tenants.front()).second;
    EXPECT_GE(std::count_if(tenants.begin() + 1, tenants.end(),
                            [&](const auto& name) { return calls.at(name).second < first_ended; }),
              3);
}

// The lean pass over the same host, asking side by side too: while nothing changes, its first
// pass and the ones after it, which reuse what the helper said, write what the fresh pass
// writes; only the questions whose answer failed are asked again.
TEST(LeanPass, WritesWhatTheFreshPassWritesAndAsksAgainOnlyWhatFailed) {
    SlowHelper helper;
    const PassRecord fresh = run_pass(helper, default_concurrency());
    std::set<std::string> everyone;
    for (const auto& [name, times] : helper.take_calls()) everyone.insert(name);

    PassSettings settings = settings_for(helper, default_concurrency());
    settings.options = {.collection = Collection::lean, .helper_refresh = 3600};
    PassContext context{std::move(settings)};
    auto asked = [&] {
        std::set<std::string> names;
        for (const auto& [name, times] : helper.take_calls()) names.insert(name);
        return names;
    };
    const PassRecord first = record_pass(context);
    EXPECT_EQ(asked(), everyone);
    expect_same_pass(first, fresh);
    for (int pass = 0; pass < 2; ++pass) {
        const PassRecord again = record_pass(context);
        // The failed: the helper (i-broken, r-3-VM), its output (i-bad), the router it named
        // (r-4-VM: nothing listens; r-5-VM: the script fails).
        EXPECT_EQ(asked(),
                  (std::set<std::string>{"i-bad", "i-broken", "r-3-VM", "r-4-VM", "r-5-VM"}));
        expect_same_pass(again, fresh);
    }
}

}  // namespace
}  // namespace plumo::collector::libvirt
