#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "rabbitmq_cluster.hpp"
#include "support.hpp"

// Exporters of several hosts publishing with confirms to a three-node cluster, while the node
// each is connected to is killed and started again.
namespace plumo::e2e {
namespace {

using namespace std::chrono_literals;
using plumo::testing::eventually;
using plumo::testing::amqp::Fleet;
using Clock = std::chrono::steady_clock;

constexpr size_t HOSTS = 3;
constexpr auto TICK = 2s;
constexpr auto RETRY_INTERVAL = 3s;
// What a loaded machine may add to the bound: the scrapes that see the count move, the new
// connection, a new queue leader's election and the confirm that waits for it.
constexpr auto SLACK = 3s;

std::string seconds(Clock::duration d) {
    return std::to_string(std::chrono::duration<double>(d).count()).substr(0, 5) + " s";
}

// Host n's brokers, starting with node n - 1: the hosts spread over the nodes.
std::string brokers_of(size_t host) {
    std::string list;
    for (size_t i = 0; i < 3; ++i) {
        list += (i ? "," : "") + Fleet::node_address((host - 1 + i) % 3);
    }
    return list;
}

TEST(Cluster, EveryExporterPublishesOnThroughTheLossOfItsNode) {
    Fleet fleet(HOSTS);
    auto published = [&](size_t host) {
        return fleet.metric(host, "plumo_amqp_published_total").value_or(-1);
    };
    for (size_t host = 1; host <= HOSTS; ++host) {
        fleet.start_exporter(
            host, {"--amqp_host", brokers_of(host), "--amqp_confirm", "--amqp_connection_name",
                   Fleet::host_name(host), "--amqp_retry_max", "1000", "--amqp_retry_interval",
                   std::to_string(RETRY_INTERVAL.count()), "--libvirt_ticker",
                   std::to_string(TICK.count())});
    }
    for (size_t host = 1; host <= HOSTS; ++host) {
        ASSERT_TRUE(eventually([&] { return published(host) >= 1; }, 60s, 250ms))
            << fleet.exporter_log(host);
    }

    for (size_t node = 0; node < 3; ++node) {
        SCOPED_TRACE("node " + Fleet::node_name(node));
        const std::map<std::string, size_t> on = fleet.connections();
        std::vector<size_t> hit;
        for (size_t host = 1; host <= HOSTS; ++host) {
            auto at = on.find(Fleet::host_name(host));
            ASSERT_NE(at, on.end()) << Fleet::host_name(host) << " has no named connection";
            if (at->second == node) hit.push_back(host);
        }
        ASSERT_FALSE(hit.empty()) << "no exporter is connected to the node to kill";
        std::vector<double> before(HOSTS + 1);
        for (size_t host = 1; host <= HOSTS; ++host) before[host] = published(host);

        fleet.kill_node(node);
        const auto killed = Clock::now();
        std::map<size_t, Clock::duration> again;  // host: when it first published after the kill
        eventually(
            [&] {
                for (size_t host = 1; host <= HOSTS; ++host) {
                    if (!again.contains(host) && published(host) > before[host]) {
                        again[host] = Clock::now() - killed;
                    }
                }
                return again.size() == HOSTS;
            },
            RETRY_INTERVAL + TICK + SLACK, 100ms);
        for (size_t host = 1; host <= HOSTS; ++host) {
            const bool was_on_it = std::find(hit.begin(), hit.end(), host) != hit.end();
            auto at = again.find(host);
            std::cout << "node " << Fleet::node_name(node) << " killed: " << Fleet::host_name(host)
                      << (was_on_it ? " (connected to it)" : "")
                      << (at == again.end() ? " did not publish again"
                                            : " published again after " + seconds(at->second))
                      << "\n";
            EXPECT_NE(at, again.end()) << Fleet::host_name(host) << " did not publish within "
                                       << seconds(RETRY_INTERVAL + TICK + SLACK) << " of the kill\n"
                                       << fleet.exporter_log(host);
        }
        fleet.restart_node(node);
    }

    // Nothing more is published once the host's hypervisor is gone; then the counts hold.
    fleet.stop_libvirtd();
    std::vector<double> counted(HOSTS + 1), failed(HOSTS + 1);
    for (size_t host = 1; host <= HOSTS; ++host) {
        ASSERT_TRUE(eventually(
            [&] {
                double now = published(host);
                std::this_thread::sleep_for(TICK * 2);
                return now >= 0 && published(host) == now;
            },
            60s));
        counted[host] = published(host);
        failed[host] = fleet.metric(host, "plumo_publish_amqp_failed_total").value_or(0);
    }
    std::map<std::string, double> documents;
    for (const std::string& body : fleet.drain(0)) {
        auto document = nlohmann::json::parse(body, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << body;
        documents[document["hostname"].get<std::string>()] += 1;
    }
    double sum_counted = 0, sum_documents = 0, sum_failed = 0;
    for (size_t host = 1; host <= HOSTS; ++host) {
        const double found = documents[Fleet::host_name(host)];
        std::cout << Fleet::host_name(host) << ": " << counted[host] << " counted as published, "
                  << found << " in the queue, " << failed[host] << " failed publishes\n";
        // Every document counted as published is there. A publish whose acknowledgement was
        // lost with its node failed, although the document may have been taken.
        EXPECT_GE(found, counted[host]) << Fleet::host_name(host);
        EXPECT_LE(found, counted[host] + failed[host]) << Fleet::host_name(host);
        sum_counted += counted[host];
        sum_documents += found;
        sum_failed += failed[host];
    }
    if (sum_failed == 0) {
        EXPECT_EQ(sum_documents, sum_counted);
    }
    EXPECT_EQ(documents.size(), HOSTS);  // no document of another host name
    EXPECT_EQ(fleet.stop(), "");
}

}  // namespace
}  // namespace plumo::e2e
