#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/options.hpp"

// The broker options beyond one host: a list of brokers, publisher confirms, a connection name.
namespace plumo::options {
namespace {

ParseResult parse_broker_args(std::vector<std::string> args) {
    for (const char* required : {"--amqp_retry_max", "5", "--amqp_retry_interval", "2"}) {
        args.emplace_back(required);
    }
    std::vector<std::string_view> views(args.begin(), args.end());
    return parse_args("plumo-exporter", views);
}

std::vector<std::string> masked_uris(const ExporterOptions& o) {
    std::vector<std::string> uris;
    for (const config::AmqpEndpoint& endpoint : gen_amqp_endpoints(o)) {
        uris.push_back(endpoint.masked_uri);
    }
    return uris;
}

// Every broker of the list gets its own URI, with the user, password and vhost they share and
// its own port or --amqp_port. One host without a comma is taken as given, as before lists.
TEST(AmqpOptions, EachBrokerOfTheHostListGetsItsUri) {
    struct Case {
        std::string hosts;
        std::vector<std::string> uris;  // masked, with --amqp_port 5673
    };
    const std::string at = "amqp://u:***@";
    const Case cases[] = {
        {"10.0.0.1", {at + "10.0.0.1:5673/v"}},
        {"rabbit-a,rabbit-b:5680,10.0.0.3",
         {at + "rabbit-a:5673/v", at + "rabbit-b:5680/v", at + "10.0.0.3:5673/v"}},
        {"[fd00::1]:5690,fd00::2,[fd00::3]",
         {at + "[fd00::1]:5690/v", at + "fd00::2:5673/v", at + "[fd00::3]:5673/v"}},
        {"fe80::1%25eth0", {at + "fe80::1%25eth0:5673/v"}},
        {"a,a", {at + "a:5673/v", at + "a:5673/v"}},
        // One host is not validated: it fails at connect time, logged and counted.
        {"", {at + ":5673/v"}},
        {"no such host", {at + "no such host:5673/v"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hosts);
        ParseResult r =
            parse_broker_args({"--amqp_host", c.hosts, "--amqp_port", "5673", "--amqp_user", "u",
                               "--amqp_passwd", "secret", "--amqp_vhost", "v"});
        ASSERT_TRUE(r.options) << r.err;
        EXPECT_EQ(r.options->amqp_host, c.hosts);  // the options line shows it as given
        EXPECT_EQ(masked_uris(*r.options), c.uris);
        auto endpoints = gen_amqp_endpoints(*r.options);
        EXPECT_EQ(endpoints.front().uri, gen_amqp_uri(*r.options));
        for (const auto& endpoint : endpoints) {
            EXPECT_EQ(endpoint.uri.find("***"), std::string::npos);
            EXPECT_NE(endpoint.uri.find(":secret@"), std::string::npos);
        }
    }
}

TEST(AmqpOptions, AMalformedHostListIsAUsageError) {
    for (const char* hosts : {"a,,b", "a,", ",a", "a:", "a:x", "a:65536", "a:-1", ":5672", "[::1",
                              "[::1]x", "[::1]:", "[]", "b,[::1"}) {
        SCOPED_TRACE(hosts);
        ParseResult r = parse_broker_args({"--amqp_host", hosts});
        EXPECT_FALSE(r.options);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(
            r.err.find("invalid value '" + std::string(hosts) + "' for '--amqp_host <AMQP_HOST>'"),
            std::string::npos)
            << r.err;
    }
}

// What the publisher asks of the broker goes with every endpoint, beside the TLS files.
TEST(AmqpOptions, ConfirmAndConnectionNameReachEveryEndpoint) {
    ParseResult plain = parse_broker_args({"--amqp_host", "a,b"});
    ASSERT_TRUE(plain.options);
    for (const auto& endpoint : gen_amqp_endpoints(*plain.options)) {
        EXPECT_FALSE(endpoint.session.confirm);
        EXPECT_FALSE(endpoint.session.connection_name);
        EXPECT_FALSE(endpoint.tls);
    }

    // A switch takes no value, so the argument after it is an option of its own.
    ParseResult asked =
        parse_broker_args({"--amqp_host", "a,b", "--amqp_confirm", "--amqp_connection_name",
                           "kvm-07 (rack 3)", "--amqp_tls_ca_file", "ca.pem"});
    ASSERT_TRUE(asked.options) << asked.err;
    auto endpoints = gen_amqp_endpoints(*asked.options);
    ASSERT_EQ(endpoints.size(), 2u);
    for (const auto& endpoint : endpoints) {
        EXPECT_TRUE(endpoint.session.confirm);
        EXPECT_EQ(endpoint.session.connection_name, "kvm-07 (rack 3)");
        ASSERT_TRUE(endpoint.tls);
        EXPECT_EQ(endpoint.tls->ca_file, "ca.pem");
        EXPECT_TRUE(endpoint.uri.starts_with("amqps://"));
    }
    std::string line = render(*asked.options);
    EXPECT_NE(line.find(", amqp_confirm: true, amqp_connection_name: Some(\"kvm-07 (rack 3)\"), "),
              std::string::npos)
        << line;
}

TEST(AmqpOptions, SwitchAndNameMisuseIsAUsageError) {
    struct Case {
        std::vector<std::string> args;
        std::string must_mention;
    };
    const Case cases[] = {
        {{"--amqp_confirm=yes"}, "unexpected value 'yes' for '--amqp_confirm' found"},
        {{"--amqp_confirm", "--amqp_confirm"}, "'--amqp_confirm' cannot be used multiple times"},
        {{"--amqp_confirm", "yes"}, "unexpected argument 'yes' found"},
        {{"--amqp_connection_name", ""}, "'--amqp_connection_name <NAME>': expected a name"},
        {{"--amqp_connection_name"}, "a value is required for '--amqp_connection_name <NAME>'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.must_mention);
        ParseResult r = parse_broker_args(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(c.must_mention), std::string::npos) << r.err;
    }
}

TEST(AmqpOptions, HelpShowsTheSwitchWithoutAPlaceholder) {
    std::vector<std::string_view> help = {"--help"};
    std::string out = parse_args("plumo-exporter", help).out;
    EXPECT_NE(out.find("    --amqp_confirm  "), std::string::npos) << out;
    EXPECT_EQ(out.find("--amqp_confirm <"), std::string::npos) << out;
    EXPECT_NE(out.find("    --amqp_connection_name <NAME>"), std::string::npos) << out;
}

}  // namespace
}  // namespace plumo::options
