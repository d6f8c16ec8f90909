#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "errors/counters.hpp"
#include "pkg/amqp/amqp.hpp"
#include "proxy.hpp"
#include "publisher_checks.hpp"
#include "rabbitmq_broker.hpp"
#include "support.hpp"

// What the publisher asks of the broker beyond a plain connection: a connection name,
// and publisher confirms.
namespace plumo::pkg::amqp {
namespace {

using namespace std::chrono_literals;
using testing::amqp::Broker;
using testing::amqp::LogMark;
using testing::amqp::open_ok;
using testing::amqp::publish_reported;
using Clock = std::chrono::steady_clock;

using AmqpSessionTest = testing::amqp::BrokerTest;

config::AmqpEndpoint with_session(config::AmqpSession session, uint16_t port = 0) {
    config::AmqpEndpoint endpoint = Broker::get().endpoint(
        testing::amqp::PASSWORD, testing::amqp::VHOST, port ? std::optional(port) : std::nullopt);
    endpoint.session = std::move(session);
    return endpoint;
}

// The client properties of the broker's connections, one connection a line.
std::string client_properties() {
    return Broker::get().ctl({"list_connections", "-q", "client_properties"}).out;
}

TEST_F(AmqpSessionTest, TheConnectionNameIsTheOnlyClientPropertyAdded) {
    auto anonymous = open_ok(with_session({}));
    ASSERT_TRUE(anonymous);
    std::string listed = client_properties();
    EXPECT_EQ(listed.find("connection_name"), std::string::npos) << listed;
    EXPECT_NE(listed.find("rabbitmq-c"), std::string::npos) << listed;  // the client's own
    anonymous.reset();

    auto named = open_ok(with_session({"kvm-host-07", false}));
    ASSERT_TRUE(named);
    listed = client_properties();
    EXPECT_NE(listed.find(R"({"connection_name","kvm-host-07"})"), std::string::npos) << listed;
    EXPECT_NE(listed.find("rabbitmq-c"), std::string::npos) << listed;
    EXPECT_TRUE(publish_reported(*named, "named"));
    auto got = testing::amqp::take_at_least(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "named");
}

// A mandatory message that no queue takes comes back (basic.return, then its ack): the publish
// fails, and the connection stays open for the close that follows.
TEST_F(AmqpSessionTest, AReturnedMessageFailsThePublish) {
    testing::amqp::RecordingProxy proxy(Broker::get().port());
    auto publisher = open_ok(with_session({std::nullopt, true}, proxy.port()));
    ASSERT_TRUE(publisher);
    EXPECT_TRUE(publisher->confirms());
    ASSERT_EQ(
        Broker::get().ctl({"delete_queue", "-p", testing::amqp::VHOST, "exporter"}).exit_status, 0);
    LogMark mark;
    double before = testing::amqp::counter(errors::TAG_OF<errors::kind::PublishAmqp>);
    EXPECT_FALSE(publish_reported(*publisher, "nowhere to go"));
    EXPECT_EQ(testing::amqp::counter(errors::TAG_OF<errors::kind::PublishAmqp>), before + 1);
    EXPECT_NE(mark.added().find("ERROR amqp: push amqp failed, error: the broker returned the "
                                "message: 312 NO_ROUTE"),
              std::string::npos)
        << mark.added();
    EXPECT_TRUE(publisher->connection_connected());
    publisher->close(testing::amqp::PUSH_FAILURE_REPLY_CODE,
                     testing::amqp::PUSH_FAILURE_REPLY_TEXT);
    EXPECT_NE(proxy.sent().find(testing::amqp::close_payload(
                  20, 40, 404, std::string(testing::amqp::PUSH_FAILURE_REPLY_TEXT))),
              std::string::npos);
    // The next connection declares the queue again.
    auto again = open_ok(with_session({std::nullopt, true}));
    ASSERT_TRUE(again);
    EXPECT_TRUE(publish_reported(*again, "declared again"));
}

// A broker that takes the message but never answers: the publish fails once the bound has
// passed, and the connection is given up, since the message's fate is unknown.
TEST_F(AmqpSessionTest, NoAcknowledgementInTimeFailsThePublishAndDropsTheConnection) {
    Timeouts timeouts;
    timeouts.confirm = 1500ms;
    auto publisher = open_ok(with_session({std::nullopt, true}), timeouts);
    ASSERT_TRUE(publisher);
    Broker::get().freeze();
    LogMark mark;
    auto start = Clock::now();
    EXPECT_FALSE(publish_reported(*publisher, "small enough for the socket buffers"));
    auto took = Clock::now() - start;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 5s);
    EXPECT_NE(mark.added().find("ERROR amqp: push amqp failed, error: the broker did not "
                                "acknowledge the message within 1500 ms"),
              std::string::npos)
        << mark.added();
    EXPECT_FALSE(publisher->connection_connected());
    start = Clock::now();
    publisher->close(testing::amqp::PUSH_FAILURE_REPLY_CODE,
                     testing::amqp::PUSH_FAILURE_REPLY_TEXT);
    publisher.reset();
    EXPECT_LT(Clock::now() - start, 1s);
    Broker::get().thaw();
}

}  // namespace
}  // namespace plumo::pkg::amqp
