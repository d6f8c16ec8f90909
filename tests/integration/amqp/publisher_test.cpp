#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "config/options.hpp"
#include "errors/counters.hpp"
#include "pkg/amqp/amqp.hpp"
#include "proxy.hpp"
#include "publisher_checks.hpp"
#include "rabbitmq_broker.hpp"
#include "support.hpp"

namespace plumo::pkg::amqp {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::amqp::Broker;
using testing::amqp::counter;
using testing::amqp::LogMark;
using testing::amqp::open_ok;
using testing::amqp::open_reported;
using testing::amqp::publish_reported;
using testing::amqp::PUSH_FAILURE_REPLY_CODE;
using testing::amqp::PUSH_FAILURE_REPLY_TEXT;
using testing::amqp::take_all;
using testing::amqp::take_at_least;
using Clock = std::chrono::steady_clock;

using AmqpPublisher = testing::amqp::BrokerTest;

// The operator's way, through the options module: the password percent-encoded (it holds
// '@', ':', '/' and '%') and "%2f" for the default vhost "/". Taken raw, either one would
// make every attempt fail.
TEST_F(AmqpPublisher, PercentEncodedUriFromTheOptionsReachesTheDefaultVhost) {
    const std::string encoded = testing::amqp::percent_encode(testing::amqp::PASSWORD);
    auto endpoint_with_vhost = [&](const std::string& vhost) {
        std::vector<std::string> args = {
            "--amqp_user",           testing::amqp::USER,
            "--amqp_passwd",         encoded,
            "--amqp_port",           std::to_string(Broker::get().port()),
            "--amqp_vhost",          vhost,
            "--amqp_retry_max",      "1",
            "--amqp_retry_interval", "1"};
        std::vector<std::string_view> views(args.begin(), args.end());
        auto parsed = options::parse_args("plumo-exporter", views);
        EXPECT_TRUE(parsed.options) << parsed.err;
        return parsed.options ? options::gen_amqp_endpoint(*parsed.options)
                              : config::AmqpEndpoint();
    };
    take_all("/");

    auto publisher = open_ok(endpoint_with_vhost("%2f"));
    ASSERT_TRUE(publisher);
    EXPECT_TRUE(publish_reported(*publisher, "doc-1"));
    EXPECT_TRUE(publish_reported(*publisher, "doc-2"));
    auto got = take_at_least(2, "/");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, "doc-1");
    EXPECT_EQ(got[1].body, "doc-2");
    EXPECT_TRUE(take_all(testing::amqp::VHOST).empty());

    // A broken escape is a connect failure that says what is wrong, and counts.
    double before = counter(errors::TAG_OF<errors::kind::ConnectAmqp>);
    LogMark mark;
    auto opened = open_reported(endpoint_with_vhost("%2"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(counter(errors::TAG_OF<errors::kind::ConnectAmqp>), before + 1);
    EXPECT_EQ(mark.lines(), 1u) << mark.added();
    EXPECT_NE(mark.added().find("ERROR amqp: connect amqp \"amqp://plumo:***@127.0.0.1:" +
                                std::to_string(Broker::get().port()) +
                                "/%2\" failed, error: malformed percent-encoding in the vhost of "
                                "the AMQP URI"),
              std::string::npos)
        << mark.added();
}

TEST_F(AmqpPublisher, PublishedBodyArrivesByteForByteOnTheDurableQueueWithoutProperties) {
    auto publisher = open_ok(Broker::get().endpoint());
    ASSERT_TRUE(publisher);
    EXPECT_TRUE(publisher->connection_connected());
    EXPECT_TRUE(publisher->channel_connected());

    const std::string small("{\"hostname\":\"h\\u0001\xc3\xa9\",\0\xff}", 22);
    std::string large(300'000, 'x');  // more than one frame
    for (size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>(i % 251);
    EXPECT_TRUE(publish_reported(*publisher, small));
    EXPECT_TRUE(publish_reported(*publisher, large));

    auto got = take_at_least(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, small);
    EXPECT_EQ(got[1].body, large);
    for (const auto& message : got) {
        EXPECT_EQ(message.property_flags, 0u);
        EXPECT_EQ(message.exchange, "");
        EXPECT_EQ(message.routing_key, "exporter");
    }
    auto queues = Broker::get().ctl({"list_queues", "-q", "-p", "plumo", "name", "durable",
                                     "auto_delete", "exclusive", "arguments"});
    EXPECT_NE(queues.out.find("exporter\ttrue\tfalse\tfalse\t[]"), std::string::npos) << queues.out;
}

TEST_F(AmqpPublisher, SetUpFailuresAreLoggedOnceMaskedAndCountedUnderTheHostOnly) {
    const auto& broker = Broker::get();
    uint16_t closed_port = testing::free_port();
    std::string masked = "amqp://plumo:***@127.0.0.1:";
    struct Case {
        const char* name;
        config::AmqpEndpoint endpoint;
        size_t tag;  // of the kind whose counter moves
        std::string line;
    };
    const Case cases[] = {
        {"wrong password", broker.endpoint("wrong"), errors::TAG_OF<errors::kind::ConnectAmqp>,
         "ERROR amqp: connect amqp \"" + masked + std::to_string(broker.port()) +
             "/plumo\" failed, error: connection closed by the broker: 403 ACCESS_REFUSED"},
        {"unknown vhost", broker.endpoint(testing::amqp::PASSWORD, "nowhere"),
         errors::TAG_OF<errors::kind::ConnectAmqp>,
         "ERROR amqp: connect amqp \"" + masked + std::to_string(broker.port()) +
             "/nowhere\" failed, error: connection closed by the broker: 530 NOT_ALLOWED"},
        {"nothing listens", broker.endpoint(testing::amqp::PASSWORD, "plumo", closed_port),
         errors::TAG_OF<errors::kind::ConnectAmqp>,
         "ERROR amqp: connect amqp \"" + masked + std::to_string(closed_port) +
             "/plumo\" failed, error: "},
        {"non-durable queue", broker.endpoint(testing::amqp::PASSWORD, testing::amqp::STALE_VHOST),
         errors::TAG_OF<errors::kind::DeclareQueue>,
         "ERROR amqp: declare amqp queue failed, error: channel closed by the broker: 406 "
         "PRECONDITION_FAILED - inequivalent arg 'durable'"},
        {"quorum queue in a classic vhost",
         broker.endpoint(testing::amqp::PASSWORD, testing::amqp::TRAP_VHOST),
         errors::TAG_OF<errors::kind::DeclareQueue>,
         "ERROR amqp: declare amqp queue failed, error: channel closed by the broker: 406 "
         "PRECONDITION_FAILED - inequivalent arg 'x-queue-type' for queue 'exporter' in vhost "
         "'trap': received none but current is the value 'quorum'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double before = counter(c.tag);
        LogMark mark;
        auto opened = open_reported(c.endpoint);
        ASSERT_FALSE(opened);
        EXPECT_EQ(counter(c.tag), before + 1);
        EXPECT_EQ(errors::failure_family(c.tag).label_names(), std::vector<std::string>{"HOST"});
        EXPECT_EQ(mark.lines(), 1u) << mark.added();
        EXPECT_NE(mark.added().find(c.line), std::string::npos) << mark.added();
    }
}

// A peer that takes the TCP connection but never speaks AMQP, like a hung broker.
TEST_F(AmqpPublisher, HandshakeWithASilentPeerTimesOut) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = testing::loopback(testing::free_port());
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    Timeouts timeouts;
    timeouts.handshake = 1s;
    LogMark mark;
    auto start = Clock::now();
    auto opened = open_reported(
        Broker::get().endpoint(testing::amqp::PASSWORD, "plumo", ntohs(addr.sin_port)), timeouts);
    auto took = Clock::now() - start;
    ::close(listener);
    EXPECT_FALSE(opened);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_NE(mark.added().find("failed, error: request timed out"), std::string::npos)
        << mark.added();
}

TEST_F(AmqpPublisher, BrokerClosingTheConnectionIsNoticedWithoutAPublish) {
    auto publisher = open_ok(Broker::get().endpoint());
    ASSERT_TRUE(publisher);
    auto closed = Broker::get().ctl({"close_all_connections", "-p", "plumo", "maintenance"});
    ASSERT_EQ(closed.exit_status, 0) << closed.err;
    EXPECT_TRUE(eventually([&] { return !publisher->connection_connected(); }, 1500ms));
    EXPECT_FALSE(publisher->channel_connected());

    LogMark mark;
    auto published = publish_reported(*publisher, "late");
    ASSERT_FALSE(published);
    EXPECT_NE(mark.added().find("ERROR amqp: push amqp failed, error: connection closed by the "
                                "broker: 320 CONNECTION_FORCED - maintenance"),
              std::string::npos)
        << mark.added();
    auto start = Clock::now();
    publisher->close(PUSH_FAILURE_REPLY_CODE, PUSH_FAILURE_REPLY_TEXT);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(mark.lines(), 1u) << mark.added();
    EXPECT_TRUE(take_all().empty());
}

TEST_F(AmqpPublisher, FrozenBrokerFailsThePublishWithinTheTimeOut) {
    Timeouts timeouts;
    timeouts.call = 2s;
    timeouts.rpc = 2s;
    auto publisher = open_ok(Broker::get().endpoint(), timeouts);
    ASSERT_TRUE(publisher);
    Broker::get().freeze();

    LogMark mark;
    double before = counter(errors::TAG_OF<errors::kind::PublishAmqp>);
    auto start = Clock::now();
    auto published =
        publish_reported(*publisher, std::string(64 << 20, 'z'));  // more than socket buffers
    auto took = Clock::now() - start;
    ASSERT_FALSE(published);
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 6s);
    EXPECT_FALSE(publisher->connection_connected());
    EXPECT_EQ(counter(errors::TAG_OF<errors::kind::PublishAmqp>), before + 1);
    EXPECT_NE(mark.added().find("ERROR amqp: push amqp failed, error: the broker did not take "
                                "the message within 2000 ms"),
              std::string::npos)
        << mark.added();

    start = Clock::now();
    publisher->close(PUSH_FAILURE_REPLY_CODE, PUSH_FAILURE_REPLY_TEXT);
    publisher.reset();
    EXPECT_LT(Clock::now() - start, 1s);
    Broker::get().thaw();
    EXPECT_TRUE(open_ok(Broker::get().endpoint()));
}

TEST_F(AmqpPublisher, CloseSendsTheReplyCodeAndTextOnChannelThenConnection) {
    testing::amqp::RecordingProxy proxy(Broker::get().port());
    auto publisher =
        open_ok(Broker::get().endpoint(testing::amqp::PASSWORD, "plumo", proxy.port()));
    ASSERT_TRUE(publisher);
    LogMark mark;
    publisher->close(PUSH_FAILURE_REPLY_CODE, PUSH_FAILURE_REPLY_TEXT);
    EXPECT_FALSE(publisher->connection_connected());
    EXPECT_FALSE(publisher->channel_connected());

    std::string text(PUSH_FAILURE_REPLY_TEXT);
    std::string sent = proxy.sent();
    size_t channel_close = sent.find(testing::amqp::close_payload(20, 40, 404, text));
    size_t connection_close = sent.find(testing::amqp::close_payload(10, 50, 404, text));
    ASSERT_NE(channel_close, std::string::npos);
    ASSERT_NE(connection_close, std::string::npos);
    EXPECT_LT(channel_close, connection_close);

    publisher->close(PUSH_FAILURE_REPLY_CODE, PUSH_FAILURE_REPLY_TEXT);  // already closed
    EXPECT_EQ(proxy.sent(), sent);
    EXPECT_FALSE(publish_reported(*publisher, "after close"));
    EXPECT_EQ(mark.lines(), 1u) << mark.added();  // the publish failure alone
}

TEST_F(AmqpPublisher, ReleasingAnOpenPublisherClosesWithOk) {
    testing::amqp::RecordingProxy proxy(Broker::get().port());
    auto publisher =
        open_ok(Broker::get().endpoint(testing::amqp::PASSWORD, "plumo", proxy.port()));
    ASSERT_TRUE(publisher);
    publisher.reset();
    EXPECT_NE(proxy.sent().find(testing::amqp::close_payload(10, 50, 200, "OK")),
              std::string::npos);
}

}  // namespace
}  // namespace plumo::pkg::amqp
