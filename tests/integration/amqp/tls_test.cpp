#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/options.hpp"
#include "errors/counters.hpp"
#include "pkg/amqp/amqp.hpp"
#include "proxy.hpp"
#include "publisher_checks.hpp"
#include "rabbitmq_broker.hpp"
#include "support.hpp"
#include "tls_pki.hpp"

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
using testing::amqp::take_at_least;
using Clock = std::chrono::steady_clock;

// The broker of this program takes AMQP over TLS as well, and requires client certificates.
[[maybe_unused]] const bool TLS_LISTENER = Broker::listen_on_tls();

struct TlsClient {
    std::string host = "127.0.0.1";
    std::optional<std::filesystem::path> ca;    // the broker's CA unless given
    std::optional<testing::TlsPki::Leaf> cert;  // the broker's client certificate unless given
    bool with_cert = true;
    std::optional<uint16_t> port;  // the TLS listener unless given
};

// The service's options for the broker's TLS listener, as an operator would give them.
options::ExporterOptions tls_options(const TlsClient& client = {}) {
    const Broker& broker = Broker::get();
    options::ExporterOptions o = broker.options(testing::amqp::PASSWORD, testing::amqp::VHOST,
                                                client.port.value_or(broker.tls()->port));
    o.amqp_host = client.host;
    o.amqp_tls_ca_file = client.ca.value_or(broker.tls()->ca).string();
    if (client.with_cert) {
        testing::TlsPki::Leaf cert = client.cert.value_or(broker.tls()->client);
        o.amqp_tls_cert_file = cert.cert.string();
        o.amqp_tls_key_file = cert.key.string();
    }
    return o;
}

config::AmqpEndpoint tls_endpoint(const TlsClient& client = {}) {
    return options::gen_amqp_endpoint(tls_options(client));
}

using AmqpOverTls = testing::amqp::BrokerTest;

// The broker's certificate names 127.0.0.1 as an IP address and localhost as a DNS name;
// both ways of reaching it verify.
TEST_F(AmqpOverTls, DocumentsArriveWhetherTheBrokerIsReachedByAddressOrByName) {
    std::string large(300'000, 'x');  // more than one frame, and more than one TLS record
    for (size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>(i % 251);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        config::AmqpEndpoint endpoint = tls_endpoint({.host = host});
        EXPECT_TRUE(endpoint.uri.starts_with("amqps://"));
        auto publisher = open_ok(endpoint);
        ASSERT_TRUE(publisher);
        EXPECT_TRUE(publish_reported(*publisher, "small"));
        EXPECT_TRUE(publish_reported(*publisher, large));
        auto got = take_at_least(2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].body, "small");
        EXPECT_EQ(got[1].body, large);
        EXPECT_EQ(got[1].property_flags, 0u);
    }
}

TEST_F(AmqpOverTls, CertificatesThatDoNotVerifyAreConnectFailuresLoggedOnceAndCounted) {
    const Broker& broker = Broker::get();
    testing::TempDir dir;
    testing::TlsPki stranger(dir.path(), "stranger");
    // A forwarder on ::1, an address the broker's certificate does not hold.
    testing::amqp::RecordingProxy v6(broker.tls()->port, "::1");
    struct Case {
        const char* name;
        TlsClient client;
        std::string line;  // after `connect amqp "URI" failed, error: `
    };
    const Case cases[] = {
        {"a broker certificate from another CA",
         {.ca = stranger.ca_cert()},
         "SSL peer cert verification failed: self-signed certificate in certificate chain"},
        {"an address the certificate does not hold",
         {.host = "::1", .port = v6.port()},
         "SSL peer cert verification failed: IP address mismatch"},
        // The resolver reads "127.1" as 127.0.0.1, the certificate check as a host name, which
        // the certificate does not hold.
        {"a host name the certificate does not hold", {.host = "127.1"}, "hostname verification"},
        // The broker refuses these inside TLS, with an alert that reaches us at the first read
        // after the handshake, or not at all when our write meets the reset first.
        {"no client certificate", {.with_cert = false}, "a SSL error occurred"},
        {"a client certificate from another CA",
         {.cert = stranger.issue("me")},
         "a SSL error occurred"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config::AmqpEndpoint endpoint = tls_endpoint(c.client);
        double before = counter(errors::TAG_OF<errors::kind::ConnectAmqp>);
        LogMark mark;
        ASSERT_FALSE(open_reported(endpoint));
        EXPECT_EQ(counter(errors::TAG_OF<errors::kind::ConnectAmqp>), before + 1);
        EXPECT_EQ(mark.lines(), 1u) << mark.added();
        EXPECT_NE(mark.added().find("ERROR amqp: connect amqp \"" + endpoint.masked_uri +
                                    "\" failed, error: "),
                  std::string::npos)
            << mark.added();
        EXPECT_NE(mark.added().find(c.line), std::string::npos) << mark.added();
    }
}

// Files that went missing or cannot serve since start-up fail the attempt, and name the file;
// an encrypted key fails at once rather than ask for its passphrase on a terminal.
TEST_F(AmqpOverTls, UnusableTlsFilesAreConnectFailures) {
    const Broker& broker = Broker::get();
    testing::TempDir dir;
    const std::string encrypted_key = (dir.path() / "encrypted.key").string();
    testing::ProcessResult encrypted =
        testing::run_process({"openssl", "pkey", "-in", broker.tls()->client.key.string(),
                              "-aes256", "-passout", "pass:secret", "-out", encrypted_key});
    ASSERT_EQ(encrypted.exit_status, 0) << encrypted.err;
    const testing::TlsPki::Leaf client = broker.tls()->client;
    struct Case {
        const char* name;
        TlsClient client;
        std::string cause;
    };
    const Case cases[] = {
        {"a CA file that is gone",
         {.ca = dir.path() / "gone.pem"},
         "cannot load the CA file \"" + (dir.path() / "gone.pem").string() +
             "\": No such file or directory"},
        {"a key that is not the certificate's",
         {.cert =
              testing::TlsPki::Leaf{client.cert, broker.tls()->ca.parent_path() / "broker.key"}},
         "cannot use the client certificate \"" + client.cert.string() + "\" with the key"},
        {"an encrypted key",
         {.cert = testing::TlsPki::Leaf{client.cert, encrypted_key}},
         "cannot use the client certificate \"" + client.cert.string() + "\" with the key \"" +
             encrypted_key + "\": bad decrypt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config::AmqpEndpoint endpoint = tls_endpoint(c.client);
        LogMark mark;
        EXPECT_FALSE(open_reported(endpoint));
        EXPECT_EQ(mark.lines(), 1u) << mark.added();
        EXPECT_NE(mark.added().find("connect amqp \"" + endpoint.masked_uri +
                                    "\" failed, error: " + c.cause),
                  std::string::npos)
            << mark.added();
    }
}

// An amqps:// URI is never opened without TLS, nor TLS files spent on an amqp:// one.
TEST_F(AmqpOverTls, SchemeAndTlsFilesGoTogether) {
    const config::AmqpEndpoint tls = tls_endpoint();
    const config::AmqpEndpoint plain = Broker::get().endpoint();
    for (const config::AmqpEndpoint& mixed :
         {config::AmqpEndpoint{tls.uri, tls.masked_uri, {}},
          config::AmqpEndpoint{plain.uri, plain.masked_uri, tls.tls}}) {
        SCOPED_TRACE(mixed.masked_uri);
        LogMark mark;
        EXPECT_FALSE(open_reported(mixed));
        EXPECT_EQ(mark.lines(), 1u) << mark.added();
        EXPECT_NE(mark.added().find("connect amqp \"" + mixed.masked_uri + "\" failed"),
                  std::string::npos)
            << mark.added();
    }
}

TEST_F(AmqpOverTls, BrokerClosingTheConnectionIsNoticedWithoutAPublish) {
    auto publisher = open_ok(tls_endpoint());
    ASSERT_TRUE(publisher);
    auto closed = Broker::get().ctl({"close_all_connections", "-p", "plumo", "maintenance"});
    ASSERT_EQ(closed.exit_status, 0) << closed.err;
    EXPECT_TRUE(eventually([&] { return !publisher->connection_connected(); }, 1500ms));
    EXPECT_FALSE(publisher->channel_connected());
    LogMark mark;
    ASSERT_FALSE(publish_reported(*publisher, "late"));
    EXPECT_NE(mark.added().find("ERROR amqp: push amqp failed, error: connection closed by the "
                                "broker: 320 CONNECTION_FORCED - maintenance"),
              std::string::npos)
        << mark.added();
}

// A frozen broker takes the TCP connection (the kernel does) but never answers: the handshake
// ends at the connect time-out, and a publish it stops taking is cut.
TEST_F(AmqpOverTls, FrozenBrokerBoundsTheHandshakeAndCutsAStuckPublish) {
    Timeouts timeouts;
    timeouts.connect = 1s;
    timeouts.call = 2s;
    timeouts.rpc = 2s;
    auto publisher = open_ok(tls_endpoint(), timeouts);
    ASSERT_TRUE(publisher);
    Broker::get().freeze();

    LogMark mark;
    auto start = Clock::now();
    auto opened = open_reported(tls_endpoint(), timeouts);
    auto took = Clock::now() - start;
    EXPECT_FALSE(opened);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
    EXPECT_NE(mark.added().find("failed, error: request timed out"), std::string::npos)
        << mark.added();

    start = Clock::now();
    ASSERT_FALSE(
        publish_reported(*publisher, std::string(64 << 20, 'z')));  // more than socket buffers
    took = Clock::now() - start;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 6s);
    EXPECT_FALSE(publisher->connection_connected());
    EXPECT_NE(mark.added().find("ERROR amqp: push amqp failed, error: the broker did not take "
                                "the message within 2000 ms"),
              std::string::npos)
        << mark.added();
    start = Clock::now();
    publisher->close(PUSH_FAILURE_REPLY_CODE, PUSH_FAILURE_REPLY_TEXT);
    publisher.reset();
    EXPECT_LT(Clock::now() - start, 1s);

    Broker::get().thaw();
    EXPECT_TRUE(open_ok(tls_endpoint()));
}

}  // namespace
}  // namespace plumo::pkg::amqp
