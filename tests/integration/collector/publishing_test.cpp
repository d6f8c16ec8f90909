#include <amqp.h>
#include <amqp_framing.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "blackholed_port.hpp"
#include "collector/libvirt/ticker.hpp"
#include "host_name.hpp"
#include "log_records.hpp"
#include "metrics/registry.hpp"
#include "rabbitmq_broker.hpp"
#include "rabbitmq_gate.hpp"
#include "registry_reading.hpp"
#include "support.hpp"

// The collection task against several brokers, and with publisher confirms: which broker it
// connects to, what a round of them costs, and what it counts as published.
namespace plumo::collector::libvirt::broker_endpoints {
namespace {

using namespace std::chrono_literals;
using plumo::testing::eventually;
using plumo::testing::amqp::Broker;
using plumo::testing::amqp::BrokerGate;
using plumo::testing::amqp::take_all;
namespace amqp_testing = plumo::testing::amqp;

const std::string HOST_URI = "test://" PLUMO_FIXTURES_DIR "/collector/host.xml";
const std::string HOST_HELPER = PLUMO_FIXTURES_DIR "/collector/vm_helper";

config::AmqpEndpoint at_port(uint16_t port, bool confirm = false,
                             const std::string& vhost = amqp_testing::VHOST) {
    config::AmqpEndpoint endpoint = Broker::get().endpoint(amqp_testing::PASSWORD, vhost, port);
    endpoint.session.confirm = confirm;
    return endpoint;
}

std::string masked_at(uint16_t port) {
    return "amqp://plumo:***@127.0.0.1:" + std::to_string(port) + "/plumo";
}

double published() {
    return metrics::registry()
        .find("plumo_amqp_published_total", {{"HOST", host_name()}})
        .value_or(0);
}

template <typename K>
double failed() {
    return plumo::testing::failures<K>().value_or(0);
}

// The collection task over the fixture host, a pass a second, on a thread of its own.
class Task {
  public:
    explicit Task(std::vector<config::AmqpEndpoint> endpoints, uint64_t retry_max = 10,
                  std::chrono::milliseconds connect_timeout = 10s) {
        settings_.amqp_endpoints = std::move(endpoints);
        settings_.libvirt_uri = HOST_URI;
        settings_.libvirt_ticker = 1;
        settings_.amqp_retry_max = retry_max;
        settings_.amqp_retry_interval = 1;
        settings_.amqp_timeouts.connect = connect_timeout;
        thread_ = std::jthread([this](std::stop_token stop) {
            run_collection(settings_, context_, stop);
            ended_ = true;
        });
    }
    ~Task() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        context_.sender.wait_idle(20s);
    }
    bool ended() const { return ended_.load(); }
    void join() { thread_.join(); }

  private:
    TaskSettings settings_;
    PassContext context_{{.helper = pkg::helper::HostHelper(HOST_HELPER)}};
    std::atomic<bool> ended_{false};
    std::jthread thread_;  // last: it uses the settings and the context
};

// Losing a broker sends the task to the next one of the list, not back to the one it lost nor
// to the first; a broker that refuses is passed over, logged and counted with its own URI.
TEST(BrokerEndpoints, ALostConnectionIsTakenUpByTheNextBroker) {
    Broker& broker = Broker::get();
    take_all();
    BrokerGate first(broker.port()), second(broker.port());
    const uint16_t refusing = plumo::testing::free_port();
    const double connect_failures = failed<errors::kind::ConnectAmqp>();
    std::vector<std::string> records = testing::log_records_of([&] {
        Task task({at_port(first.port()), at_port(second.port()), at_port(refusing)});
        double before = published();
        ASSERT_TRUE(eventually([&] { return published() >= before + 1; }, 10s));
        EXPECT_EQ(first.accepted(), 1u);
        EXPECT_EQ(second.accepted(), 0u);

        first.cut();
        ASSERT_TRUE(eventually([&] { return second.open() == 1; }, 10s));
        before = published();
        EXPECT_TRUE(eventually([&] { return published() >= before + 1; }, 10s));
        EXPECT_EQ(first.accepted(), 1u);
        EXPECT_EQ(failed<errors::kind::ConnectAmqp>(), connect_failures);

        // After the second, the third (which refuses), then round to the first again.
        second.cut();
        ASSERT_TRUE(eventually([&] { return first.open() == 1; }, 10s));
        before = published();
        EXPECT_TRUE(eventually([&] { return published() >= before + 1; }, 10s));
        EXPECT_EQ(first.accepted(), 2u);
        EXPECT_EQ(second.accepted(), 1u);
    });
    EXPECT_EQ(failed<errors::kind::ConnectAmqp>(), connect_failures + 1);
    size_t refused = 0;
    for (const std::string& record : records) {
        if (!record.starts_with("ERROR amqp: connect amqp")) continue;
        ++refused;
        EXPECT_TRUE(record.starts_with("ERROR amqp: connect amqp \"" + masked_at(refusing) +
                                       "\" failed, error: "))
            << record;
    }
    EXPECT_EQ(refused, 1u);
    take_all();
}

// A broker whose packets are dropped costs its connect bound in the attempt that tries it, and
// nothing more while the task stays connected to the broker after it.
TEST(BrokerEndpoints, ABlackholedBrokerCostsItsBoundOnceNotEveryPass) {
    Broker& broker = Broker::get();
    take_all();
    plumo::testing::BlackholedPort hole;
    BrokerGate good(broker.port());
    const double connect_failures = failed<errors::kind::ConnectAmqp>();
    const auto started = std::chrono::steady_clock::now();
    Task task({at_port(hole.port()), at_port(good.port())}, 10, 1s);
    ASSERT_TRUE(eventually([&] { return good.open() == 1; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_EQ(failed<errors::kind::ConnectAmqp>(), connect_failures + 1);

    const double before = published();
    EXPECT_TRUE(eventually([&] { return published() >= before + 4; }, 15s));
    EXPECT_EQ(failed<errors::kind::ConnectAmqp>(), connect_failures + 1);
    EXPECT_EQ(good.accepted(), 1u);
}

// The retry budget and the retry interval count attempts, each one round of every broker: two
// rounds of two refusing brokers are four failures, with one pause, between the rounds.
TEST(BrokerEndpoints, ARoundOfEveryBrokerIsOneAttemptOfTheBudget) {
    const uint16_t a = plumo::testing::free_port(), b = plumo::testing::free_port();
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> records = testing::log_records_of([&] {
        Task task({at_port(a), at_port(b)}, 2);
        task.join();
        EXPECT_TRUE(task.ended());
    });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 2500ms);  // a pause after each broker would be three
    std::vector<std::string> expected;
    for (int round = 0; round < 2; ++round) {
        for (uint16_t port : {a, b}) expected.push_back(masked_at(port));
    }
    std::vector<std::string> tried;
    for (const std::string& record : records) {
        size_t open = record.find('"'), close = record.find('"', open + 1);
        ASSERT_NE(close, std::string::npos) << record;
        tried.push_back(record.substr(open + 1, close - open - 1));
    }
    EXPECT_EQ(tried, expected);
}

// With confirms, a document counts as published once the broker has acknowledged it: every
// counted document is on the queue, persistent. In a vhost whose default queue type is quorum,
// the service's declaration makes the queue a quorum queue.
TEST(ConfirmedPublishing, AcknowledgedDocumentsAreCountedAndKeptOnDisk) {
    Broker& broker = Broker::get();
    const std::string vhost = amqp_testing::QUORUM_VHOST;
    take_all(vhost);
    const double before = published();
    {
        Task task({at_port(broker.port(), true, vhost)});
        ASSERT_TRUE(eventually([&] { return published() >= before + 3; }, 15s));
    }
    auto queues = broker.ctl({"list_queues", "-q", "-p", vhost, "name", "type", "durable"});
    EXPECT_NE(queues.out.find("exporter\tquorum\ttrue"), std::string::npos) << queues.out;
    const auto messages = take_all(vhost);
    EXPECT_EQ(static_cast<double>(messages.size()), published() - before);
    for (const auto& message : messages) {
        EXPECT_TRUE(message.property_flags & AMQP_BASIC_DELIVERY_MODE_FLAG);  // persistent
    }
    auto round_trip = metrics::registry().find("plumo_amqp_last_confirm_duration_seconds",
                                               {{"HOST", host_name()}});
    ASSERT_TRUE(round_trip);
    EXPECT_GT(*round_trip, 0);
    EXPECT_LT(*round_trip, 10);
}

// A quorum queue whose max-length policy rejects publishes once it is full: the broker refuses
// each further document (basic.nack), which is a counted PublishAmqp failure followed by the
// close and a new connection, and publishing goes on once the queue has room. The queue then
// holds exactly the documents counted as published.
TEST(ConfirmedPublishing, AFullQueueThatRejectsPublishesIsAFailureAndTheTaskGoesOn) {
    Broker& broker = Broker::get();
    const std::string vhost = amqp_testing::QUORUM_VHOST;
    take_all(vhost);
    ASSERT_EQ(broker
                  .ctl({"set_policy", "-p", vhost, "--apply-to", "queues", "exporter-full",
                        "^exporter$", R"({"max-length":2,"overflow":"reject-publish"})"})
                  .exit_status,
              0);
    struct ClearPolicy {
        ~ClearPolicy() {
            Broker::get().ctl({"clear_policy", "-p", amqp_testing::QUORUM_VHOST, "exporter-full"});
        }
    } clear_policy;
    BrokerGate gate(broker.port());
    const double published_before = published();
    const double failed_before = failed<errors::kind::PublishAmqp>();
    const double connect_failures = failed<errors::kind::ConnectAmqp>();
    std::vector<std::string> drained;
    std::vector<std::string> records = testing::log_records_of([&] {
        Task task({at_port(gate.port(), true, vhost)});
        ASSERT_TRUE(eventually(
            [&] { return failed<errors::kind::PublishAmqp>() >= failed_before + 1; }, 20s));
        // A quorum queue applies its limit once a message is in, so it may take the one that
        // crosses it; nothing after that.
        const double full = published() - published_before;
        EXPECT_GE(full, 2);
        EXPECT_TRUE(eventually([&] { return gate.accepted() >= 2; }, 10s));
        for (auto& message : take_all(vhost)) drained.push_back(std::move(message.body));
        EXPECT_EQ(static_cast<double>(drained.size()), full);
        EXPECT_TRUE(eventually([&] { return published() >= published_before + 3; }, 20s));
    });
    for (auto& message : take_all(vhost)) drained.push_back(std::move(message.body));
    EXPECT_EQ(static_cast<double>(drained.size()), published() - published_before);
    EXPECT_EQ(failed<errors::kind::ConnectAmqp>(), connect_failures);
    const auto refused = std::count(
        records.begin(), records.end(),
        "ERROR amqp: push amqp failed, error: the broker refused the message (basic.nack)");
    EXPECT_GE(refused, 1);
    EXPECT_EQ(static_cast<double>(refused), failed<errors::kind::PublishAmqp>() - failed_before);
}

}  // namespace
}  // namespace plumo::collector::libvirt::broker_endpoints
