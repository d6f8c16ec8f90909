// The pass asks the helper and reads the routers side by side, yet writes the document, the
// gauges, the log and the counters of the pass that asks one question at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "collector/libvirt/spawn.hpp"
#include "log_records.hpp"
#include "pkg/libvirt/hypervisor.hpp"
#include "rabbitmq_broker.hpp"
#include "registry_reading.hpp"
#include "routers.hpp"
#include "samples.hpp"

namespace plumo::collector::libvirt {
namespace {

using namespace std::chrono_literals;
namespace lv = pkg::libvirt;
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

// The test driver derives interface counters from the clock, so two passes never read the
// same values; every other byte of the document must be the same.
std::string without_clock_counters(std::string document) {
    const std::string opening = "\"nic_traffic\":{";
    for (size_t at = 0; (at = document.find(opening, at)) != document.npos;) {
        size_t end = document.find('}', at);
        for (size_t i = at + opening.size(); i < end; ++i) {
            char& c = document[i];
            if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '-' || c == '+') c = '#';
        }
        at = end;
    }
    return document;
}

// What one pass over the overlap host left behind.
struct PassRecord {
    std::string document;                   // clock counters masked
    std::vector<std::string> log;           // without time stamps
    std::map<std::string, double> counted;  // failure counters that moved, by how much
    std::map<std::string, std::optional<double>> gauges;  // traffic gauges; clock-driven: none
};

PassRecord run_pass(const SlowHelper& helper, size_t concurrency) {
    auto& broker = plumo::testing::amqp::Broker::get();
    plumo::testing::amqp::take_all();
    auto publisher = pkg::amqp::AMQP::open(broker.endpoint());
    EXPECT_TRUE(publisher);
    PassRecord record;
    const auto before = plumo::testing::parse_samples(plumo::testing::exposition());
    record.log = testing::log_records_of([&] {
        PassContext context{{.helper = pkg::helper::HostHelper(helper.path()),
                             .routers = {Routers::get().ssh()},
                             .concurrency = concurrency}};
        EXPECT_TRUE(spawn(*publisher, HOST_URI, context));
        EXPECT_TRUE(context.sender.wait_idle(10s));
    });
    for (const auto& [name, value] : plumo::testing::parse_samples(plumo::testing::exposition())) {
        if (name.find("_failed_total{") != name.npos) {
            double moved = value - plumo::testing::value(before, name).value_or(0);
            if (moved != 0) record.counted[name] = moved;
        } else if (name.starts_with("plumo_bridge_traffic_")) {
            record.gauges[name] = std::nullopt;
        } else if (name.starts_with("plumo_snat_traffic_")) {
            record.gauges[name] = value;
        }
    }
    auto messages = plumo::testing::amqp::take_at_least(1);
    EXPECT_EQ(messages.size(), 1u);
    if (!messages.empty()) record.document = without_clock_counters(messages[0].body);
    Routers::get().take_calls();
    return record;
}

void expect_same_pass(const PassRecord& overlapped, const PassRecord& sequential) {
    EXPECT_EQ(overlapped.document, sequential.document);
    EXPECT_EQ(overlapped.log, sequential.log);
    EXPECT_EQ(overlapped.counted, sequential.counted);
    EXPECT_EQ(overlapped.gauges, sequential.gauges);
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

}  // namespace
}  // namespace plumo::collector::libvirt
