// The dashboard, the alert rules and the README name exactly the metrics the service exports.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/handlers/refusal_counters.hpp"
#include "api/reload_counters.hpp"
#include "collector/libvirt/publish_metrics.hpp"
#include "collector/libvirt/traffic_catalogue.hpp"
#include "errors/counters.hpp"
#include "support.hpp"

namespace plumo::contrib {
namespace {

using plumo::testing::ProcessResult;
using plumo::testing::read_file;
using plumo::testing::run_process;
using Names = std::set<std::string>;

const std::string SOURCE = PLUMO_SOURCE_DIR;

// The traffic gauges, from the service's own catalogue.
Names traffic_names() {
    namespace traffic = collector::libvirt::traffic;
    Names names;
    for (const auto& counter : traffic::NIC_COUNTERS) names.emplace(counter.gauge.name);
    for (const auto& counter : traffic::SNAT_COUNTERS) names.emplace(counter.gauge.name);
    return names;
}
// The failure counters from the service's own catalogue: those of the consume path, which
// nothing in the service raises, or all the others.
Names failure_names(bool consume) {
    using namespace errors::kind;
    const std::set<size_t> consume_tags = {
        errors::TAG_OF<DefineAmqpConsume>, errors::TAG_OF<GetAmqpConsume>,
        errors::TAG_OF<NoneAmqpConsume>, errors::TAG_OF<AckAmqpConsume>};
    Names names;
    for (size_t tag = 0; tag < errors::FAILURE_FAMILIES.size(); ++tag) {
        if (consume_tags.contains(tag) == consume) {
            names.emplace(errors::FAILURE_FAMILIES[tag].name);
        }
    }
    return names;
}

// The endpoint's own refusals (basic auth, rate limit) and reload failures, from their
// catalogues.
Names refusal_names() {
    Names names;
    for (const auto& family : api::handlers::REFUSAL_FAMILIES) names.emplace(family.name);
    for (const auto& family : api::RELOAD_FAMILIES) names.emplace(family.name);
    return names;
}

const Names TRAFFIC = traffic_names();
const Names REFUSALS = refusal_names();
const Names RAISED = failure_names(false);
const Names CONSUME = failure_names(true);
const Names COLLECTION = {
    "plumo_collection_passes_total", "plumo_collection_last_pass_timestamp_seconds",
    "plumo_collection_last_pass_duration_seconds", "plumo_collection_running"};
const Names PUBLISHING = {std::string(collector::libvirt::publishing::PUBLISHED_TOTAL),
                          std::string(collector::libvirt::publishing::LAST_CONFIRM_DURATION)};
const Names PROCESS = {"process_cpu_seconds_total",
                       "process_open_fds",
                       "process_max_fds",
                       "process_virtual_memory_bytes",
                       "process_resident_memory_bytes",
                       "process_start_time_seconds",
                       "process_threads"};

bool exported(const std::string& name) {
    return TRAFFIC.contains(name) || RAISED.contains(name) || COLLECTION.contains(name) ||
           CONSUME.contains(name) || PROCESS.contains(name) || REFUSALS.contains(name) ||
           PUBLISHING.contains(name);
}

// Metric names written in the text. A name followed by a regular-expression character is a
// pattern (plumo_.+_failed_total) and not a name.
Names metric_names(const std::string& text) {
    static const std::regex name(
        R"(plumo_[a-z0-9_]*_total|plumo_(collection|amqp)_[a-z0-9_]*[a-z0-9]|process_[a-z0-9_]*[a-z0-9])");
    Names names;
    for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
        size_t next = static_cast<size_t>(it->position() + it->length());
        if (next < text.size() && std::string_view("_.*+").find(text[next]) != std::string::npos) {
            continue;
        }
        names.insert(it->str());
    }
    return names;
}

void expect_all_exported(const Names& names, const std::string& where) {
    for (const std::string& n : names) EXPECT_TRUE(exported(n)) << n << " in " << where;
}

TEST(AlertRules, PassPromtoolAndTheirOwnTests) {
    const std::string rules = SOURCE + "/contrib/prometheus-alerts.yml";
    ProcessResult check = run_process({"promtool", "check", "rules", rules});
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("SUCCESS: 6 rules found"), std::string::npos) << check.out;

    ProcessResult test = run_process(
        {"promtool", "test", "rules", SOURCE + "/tests/integration/contrib/alerts_test.yml"});
    EXPECT_EQ(test.exit_status, 0) << test.out << test.err;

    Names named = metric_names(read_file(rules));
    expect_all_exported(named, rules);
    for (const char* freshness :
         {"plumo_collection_last_pass_timestamp_seconds", "plumo_collection_running"}) {
        EXPECT_TRUE(named.contains(freshness)) << freshness << " has no alert";
    }
}

void collect_queries(const nlohmann::json& node, std::vector<std::string>& exprs) {
    if (node.is_object()) {
        for (const auto& [key, value] : node.items()) {
            if (key == "expr" && value.is_string()) exprs.push_back(value);
            collect_queries(value, exprs);
        }
    } else if (node.is_array()) {
        for (const auto& item : node) collect_queries(item, exprs);
    }
}

TEST(Dashboard, QueriesTrafficAndFailuresByExportedNamesOnly) {
    const std::string file = SOURCE + "/contrib/grafana-dashboard.json";
    nlohmann::json dash = nlohmann::json::parse(read_file(file));

    Names variables;
    for (const auto& v : dash.at("templating").at("list")) {
        variables.insert(v.at("name").get<std::string>());
        if (v.at("type") == "query") {
            Names names = metric_names(v.at("query").get<std::string>());
            EXPECT_FALSE(names.empty()) << v.dump();
            expect_all_exported(names, v.at("name"));
        }
    }
    EXPECT_TRUE(variables.contains("HOST") && variables.contains("VM") &&
                variables.contains("DEVICE"));

    std::vector<std::string> exprs;
    Names ids, used;
    for (const auto& panel : dash.at("panels")) {
        EXPECT_TRUE(ids.insert(panel.at("id").dump()).second)
            << "duplicate panel id " << panel.at("id");
        collect_queries(panel, exprs);
    }
    ASSERT_FALSE(exprs.empty());
    for (const std::string& e : exprs) {
        Names names = metric_names(e);
        expect_all_exported(names, e);
        EXPECT_TRUE(!names.empty() ||
                    e.find("__name__=~\"plumo_.+_failed_total\"") != std::string::npos)
            << "no metric in " << e;
        used.insert(names.begin(), names.end());
    }
    for (const Names* wanted : {&TRAFFIC, &RAISED, &COLLECTION}) {
        for (const std::string& n : *wanted)
            EXPECT_TRUE(used.contains(n)) << n << " not on the dashboard";
    }
}

// The README's operator section describes every metric the service can export.
TEST(Readme, NamesEveryMetric) {
    const std::string readme = read_file(SOURCE + "/README.md");
    Names named = metric_names(readme);
    for (const Names* group :
         {&TRAFFIC, &RAISED, &COLLECTION, &CONSUME, &PROCESS, &REFUSALS, &PUBLISHING}) {
        for (const std::string& n : *group) EXPECT_TRUE(named.contains(n)) << n << " missing";
    }
    expect_all_exported(named, "README.md");
}

}  // namespace
}  // namespace plumo::contrib
