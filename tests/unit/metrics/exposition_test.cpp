#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "encoded.hpp"
#include "metrics/encoder.hpp"
#include "metrics/registry.hpp"
#include "support.hpp"

namespace plumo::metrics {
namespace {

std::string joined(std::span<const std::string_view> pieces) {
    std::string text;
    for (std::string_view piece : pieces) text += piece;
    return text;
}

struct Def {
    const char* name;
    MetricType type;
    std::vector<std::string> labels;
    bool process = false;  // lives in the process registry
};

const Def RX{
    "plumo_bridge_traffic_receive_bytes_total", MetricType::gauge, {"HOST", "VM", "DEVICE", "MAC"}};
const Def FAILED{"plumo_run_command_failed_total", MetricType::counter, {"HOST", "CMD"}};
const Def CPU{"process_cpu_seconds_total", MetricType::counter, {}, true};
const Def THREADS{"process_threads", MetricType::gauge, {}, true};
// Families of the traffic registry that sort between and after the process families.
const Def BETWEEN{"process_max_fds", MetricType::gauge, {}};
const Def LAST{"zz_last", MetricType::gauge, {"VM"}};

// The two registries the exposition joins, and one registry that gets every write to either:
// what a single registry would have encoded, to compare the joined page with.
struct Mirror {
    void write(const Def& def, const std::vector<std::string>& labels, double value) {
        for (Registry* r : {def.process ? &process : &traffic, &whole}) {
            FamilyData& family =
                r->family(def.name, "help of " + std::string(def.name), def.type, def.labels);
            std::vector<std::string_view> views(labels.begin(), labels.end());
            Metric& metric = r->series(family, views);
            if (def.type == MetricType::counter) {
                metric.increment(value);
            } else {
                metric.set(value);
            }
        }
    }

    void remove(const Def& def, const std::string& label, const std::vector<std::string>& values) {
        for (Registry* r : {def.process ? &process : &traffic, &whole}) {
            FamilyData& family =
                r->family(def.name, "help of " + std::string(def.name), def.type, def.labels);
            const auto& names = family.label_names;
            r->remove(family, std::find(names.begin(), names.end(), label) - names.begin(), values);
        }
    }

    // Tenant VMs with two NICs each: about 140 bytes a series, several chunks of page.
    void pass(int vms, double base) {
        for (int vm = 0; vm < vms; ++vm) {
            for (int nic = 0; nic < 2; ++nic) {
                write(RX,
                      {"hv-rack12-node07.dc1.example.net", "i-2-" + std::to_string(vm) + "-VM",
                       "tap" + std::to_string(vm * 2 + nic), "02:00:4c:5e:" + std::to_string(vm)},
                      base + vm * 2 + nic);
            }
        }
    }

    Registry traffic, process, whole;
};

// Every kind of change, one after another: the page stays what one registry holding all the
// series would encode, byte for byte, plain and through gzip.
TEST(Exposition, PageIsTheWholeRegistrysEncodingAfterEveryChange) {
    Mirror m;
    Exposition exposition({&m.traffic, &m.process});
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"the process metrics alone", [&] { m.write(CPU, {}, 0.25), m.write(THREADS, {}, 3); }},
        {"a pass fills the traffic gauges", [&] { m.pass(1200, 1e9); }},
        {"the next pass changes every value", [&] { m.pass(1200, 2e9); }},
        {"a failure is counted",
         [&] {
             m.write(FAILED, {"h", "vm_helper getNic 'i-1'"}, 1);
         }},
        {"the same failure again",
         [&] {
             m.write(FAILED, {"h", "vm_helper getNic 'i-1'"}, 1);
         }},
        {"a new VM", [&] { m.pass(1201, 3e9); }},
        {"a process metric moves", [&] { m.write(CPU, {}, 0.5); }},
        {"a family between the process families",
         [&] { m.write(BETWEEN, {}, 1024), m.write(THREADS, {}, 4); }},
        {"a family after them", [&] { m.write(LAST, {"i-\"q\"\\\n"}, -1.5); }},
        {"a value set to what it was", [&] { m.write(LAST, {"i-\"q\"\\\n"}, -1.5); }},
        {"deleted VMs' series removed",
         [&] {
             m.remove(RX, "VM", {"i-2-7-VM", "i-2-1200-VM"});
         }},
        {"a family's last series removed", [&] { m.remove(LAST, "VM", {"i-\"q\"\\\n"}); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.apply();
        auto page = exposition.page();
        ASSERT_TRUE(page.ok()) << page.error();
        std::string expected = encoded(m.whole);
        EXPECT_EQ(joined((*page)->plain()), expected);
        EXPECT_EQ(testing::gunzip(joined((*page)->gzip())), expected);
    }
}

TEST(Exposition, EncodesOnlyWhatChanged) {
    Mirror m;
    m.pass(600, 1);
    m.write(CPU, {}, 1);
    Exposition exposition({&m.traffic, &m.process});
    std::shared_ptr<const Page> first = *exposition.page();

    // Nothing written: the same page, also for scrapes that come at once.
    std::vector<std::shared_ptr<const Page>> seen(4);
    std::vector<std::thread> scrapers;
    for (auto& page : seen) scrapers.emplace_back([&] { page = *exposition.page(); });
    for (auto& scraper : scrapers) scraper.join();
    for (const auto& page : seen) EXPECT_EQ(page, first);

    // Only the process metrics moved: the traffic text is the one encoded before.
    m.write(CPU, {}, 2);
    std::shared_ptr<const Page> second = *exposition.page();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->plain().front().data(), first->plain().front().data());
    EXPECT_EQ(joined(second->plain()), encoded(m.whole));

    // A pass: encoded again.
    m.pass(600, 2);
    std::shared_ptr<const Page> third = *exposition.page();
    EXPECT_EQ(joined(third->plain()), encoded(m.whole));
    EXPECT_EQ(testing::gunzip(joined(third->gzip())), encoded(m.whole));
}

TEST(Exposition, AFailedEncodingIsNotKept) {
    Registry good, bad;
    GaugeFamily("plumo_fine", "", {}, good).with({}).set(1);
    GaugeFamily family("plumo bad", "", {}, bad);
    Exposition exposition({&good, &bad});
    EXPECT_TRUE(exposition.page().ok());  // a family without series is not written
    family.with({}).set(1);
    for (int scrape = 0; scrape < 2; ++scrape) {
        auto page = exposition.page();
        ASSERT_FALSE(page.ok());
        EXPECT_EQ(page.error(), "invalid metric name \"plumo bad\"");
    }
}

// Scrapes while passes rewrite every gauge: each page is whole (every series once, in order)
// and each value is one that was written between the scrape's start and its end; once the
// passes are over, the next page holds the last pass.
TEST(Exposition, ScrapesDuringPassesSeeWholePagesNeverStaleOnes) {
    constexpr int SERIES = 400;
    constexpr int PASSES = 300;
    Registry traffic, process;
    GaugeFamily gauge("plumo_g", "", {"VM"}, traffic);
    GaugeFamily("process_threads", "", {}, process).with({}).set(2);
    for (int i = 0; i < SERIES; ++i) gauge.with({std::to_string(i)}).set(0);
    Exposition exposition({&traffic, &process});
    std::atomic<int> started{0}, finished{0};
    std::atomic<bool> torn{false};

    auto check = [&](const std::string& page, int low, int high) {
        std::istringstream lines(page);
        std::string line;
        std::getline(lines, line);  // HELP
        std::getline(lines, line);  // TYPE
        std::vector<std::string> names;
        for (int i = 0; i < SERIES; ++i) names.push_back(std::to_string(i));
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string prefix = "plumo_g{VM=\"" + name + "\"} ";
            if (!std::getline(lines, line) || !line.starts_with(prefix)) return false;
            int value = std::stoi(line.substr(prefix.size()));
            if (value < low || value > high) return false;
        }
        std::string rest((std::istreambuf_iterator<char>(lines)), {});
        return rest == "# HELP process_threads \n# TYPE process_threads gauge\nprocess_threads 2\n";
    };

    // The passes wait for every scraper to be under way, so that pages are checked while they run.
    constexpr int SCRAPERS = 3;
    std::atomic<int> scraping{0}, checked_during_passes{0};
    std::thread writer([&] {
        while (scraping < SCRAPERS) std::this_thread::yield();
        for (int pass = 1; pass <= PASSES; ++pass) {
            started = pass;
            for (int i = 0; i < SERIES; ++i) gauge.with({std::to_string(i)}).set(pass);
            finished = pass;
        }
    });
    std::vector<std::thread> scrapers;
    for (int t = 0; t < SCRAPERS; ++t) {
        scrapers.emplace_back([&, t] {
            ++scraping;
            while (finished < PASSES) {
                int low = finished;
                auto page = exposition.page();
                int high = started;
                auto text =
                    t == 0 ? testing::gunzip(joined((*page)->gzip())) : joined((*page)->plain());
                if (!text || !check(*text, low, high)) torn = true;
                if (low < PASSES) ++checked_during_passes;
            }
        });
    }
    writer.join();
    for (auto& scraper : scrapers) scraper.join();
    EXPECT_GT(checked_during_passes, 0);
    EXPECT_FALSE(torn);
    EXPECT_TRUE(check(joined((*exposition.page())->plain()), PASSES, PASSES));
}

}  // namespace
}  // namespace plumo::metrics
