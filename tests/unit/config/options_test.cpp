#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "build_info.hpp"
#include "config/options.hpp"
#include "util/utf8.hpp"

namespace plumo::options {
namespace {

const std::vector<std::string> REQUIRED = {"--amqp_retry_max", "5", "--amqp_retry_interval", "2"};

ParseResult parse(std::vector<std::string> args, bool with_required = true) {
    if (with_required) args.insert(args.end(), REQUIRED.begin(), REQUIRED.end());
    std::vector<std::string_view> views(args.begin(), args.end());
    return parse_args("plumo-exporter", views);
}

ExporterOptions ok(std::vector<std::string> args) {
    ParseResult r = parse(std::move(args));
    EXPECT_TRUE(r.options.has_value()) << r.err;
    return r.options.value_or(ExporterOptions{});
}

TEST(Options, DefaultsAndUris) {
    ExporterOptions o = ok({});
    EXPECT_EQ(o.listen_addr.text(), "0.0.0.0:9100");
    EXPECT_TRUE(o.allow_addr.empty());
    EXPECT_EQ(o.amqp_user, "admin");
    EXPECT_FALSE(o.amqp_passwd.has_value());
    EXPECT_EQ(o.amqp_host, "127.0.0.1");
    EXPECT_EQ(o.amqp_port, 5672);
    EXPECT_FALSE(o.amqp_vhost.has_value());
    EXPECT_EQ(o.amqp_retry_max, 5u);
    EXPECT_EQ(o.amqp_retry_interval, 2u);
    EXPECT_EQ(o.libvirt_ticker, 3u);
    EXPECT_EQ(o.libvirt_driver, "qemu");
    EXPECT_EQ(o.libvirt_user, "root");
    EXPECT_EQ(o.libvirt_addr.text(), "127.0.0.1");
    EXPECT_EQ(o.libvirt_port, 16509);
    EXPECT_EQ(o.libvirt_path, "system");
    EXPECT_EQ(o.forget_gone_after, 0u);
    EXPECT_EQ(o.missed_ticks, MissedTicks::count);
    EXPECT_EQ(o.collection, Collection::fresh);
    EXPECT_EQ(o.helper_refresh, 60u);
    EXPECT_EQ(gen_amqp_uri(o), "amqp://127.0.0.1:5672");
    EXPECT_EQ(gen_libvirt_uri(o), "qemu:///system");
}

TEST(Options, AllowAddrRepeatsAndSplitsOnCommas) {
    ExporterOptions o = ok({"--allow_addr", "10.0.0.5,::1", "--allow_addr=10.0.0.5"});
    ASSERT_EQ(o.allow_addr.size(), 3u);
    EXPECT_EQ(o.allow_addr[0].text(), "10.0.0.5");
    EXPECT_EQ(o.allow_addr[1].text(), "::1");
    EXPECT_EQ(o.allow_addr[2], o.allow_addr[0]);
}

TEST(Options, ValuesAcceptedAtTheEdges) {
    ExporterOptions o = ok({"--listen_addr", "[::]:0", "--amqp_port", "65535", "--libvirt_ticker",
                            "0", "--amqp_user=", "--amqp_vhost", "/", "--amqp_passwd", "-dash",
                            "--forget_gone_after", "18446744073709551615"});
    EXPECT_EQ(o.forget_gone_after, 18446744073709551615ull);
    EXPECT_EQ(ok({"--missed_ticks", "merge"}).missed_ticks, MissedTicks::merge);
    EXPECT_EQ(ok({"--missed_ticks=count"}).missed_ticks, MissedTicks::count);
    ExporterOptions lean = ok({"--collection", "lean", "--helper_refresh", "0"});
    EXPECT_EQ(lean.collection, Collection::lean);
    EXPECT_EQ(lean.helper_refresh, 0u);
    EXPECT_EQ(o.listen_addr.text(), "[::]:0");
    EXPECT_EQ(o.amqp_port, 65535);
    EXPECT_EQ(o.libvirt_ticker, 0u);
    EXPECT_EQ(o.amqp_user, "");
    EXPECT_EQ(o.amqp_passwd, "-dash");
    EXPECT_EQ(gen_amqp_uri(o), "amqp://:-dash@127.0.0.1:65535//");
    ParseResult zero = parse({"--amqp_retry_max", "0", "--amqp_retry_interval", "0"}, false);
    ASSERT_TRUE(zero.options) << zero.err;
    EXPECT_EQ(zero.options->amqp_retry_max, 0u);
}

TEST(Options, MaximalU64IsAccepted) {
    ParseResult r =
        parse({"--amqp_retry_max", "18446744073709551615", "--amqp_retry_interval", "0"}, false);
    ASSERT_TRUE(r.options) << r.err;
    EXPECT_EQ(r.options->amqp_retry_max, 18446744073709551615ull);
}

struct UsageCase {
    std::vector<std::string> args;
    std::string must_mention;
};

class OptionsUsageError : public ::testing::TestWithParam<UsageCase> {};

TEST_P(OptionsUsageError, ExitsTwoNamingTheOption) {
    ParseResult r = parse(GetParam().args);
    EXPECT_FALSE(r.options.has_value());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find(GetParam().must_mention), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OptionsUsageError,
    ::testing::Values(UsageCase{{"--amqp_port", "65536"}, "--amqp_port"},
                      UsageCase{{"--amqp_port", "-1"}, "--amqp_port"},
                      UsageCase{{"--amqp_port", "0x10"}, "--amqp_port"},
                      UsageCase{{"--amqp_port", "+5"}, "--amqp_port"},
                      UsageCase{{"--amqp_port", ""}, "--amqp_port"},
                      UsageCase{{"--libvirt_ticker", "-1"}, "--libvirt_ticker"},
                      UsageCase{{"--libvirt_ticker", "18446744073709551616"}, "--libvirt_ticker"},
                      UsageCase{{"--libvirt_ticker", "1.5"}, "--libvirt_ticker"},
                      UsageCase{{"--forget_gone_after", "-1"}, "--forget_gone_after <PASSES>"},
                      UsageCase{{"--forget_gone_after", "2", "--forget_gone_after", "3"},
                                "--forget_gone_after"},
                      UsageCase{{"--missed_ticks", "Merge"},
                                "'--missed_ticks <count|merge>': expected one of count, merge"},
                      UsageCase{{"--missed_ticks", ""}, "--missed_ticks"},
                      UsageCase{{"--amqp_passwd", "x", "--amqp_passwd_file", "/etc/p"},
                                "the argument '--amqp_passwd <AMQP_PASSWD>' cannot be used with "
                                "'--amqp_passwd_file <AMQP_PASSWD_FILE>'"},
                      UsageCase{{"--amqp_passwd_file", ""}, "--amqp_passwd_file"},
                      UsageCase{{"--collection", "Lean"},
                                "'--collection <fresh|lean>': expected one of fresh, lean"},
                      UsageCase{{"--helper_refresh", "-1"}, "--helper_refresh <SECONDS>"},
                      UsageCase{{"--helper_refresh", "1m"}, "--helper_refresh <SECONDS>"},
                      UsageCase{{"--listen_addr", "localhost:9100"}, "--listen_addr"},
                      UsageCase{{"--listen_addr", "::1:9100"}, "--listen_addr"},
                      UsageCase{{"--listen_addr", "[127.0.0.1]:9100"}, "--listen_addr"},
                      UsageCase{{"--listen_addr", "0.0.0.0"}, "--listen_addr"},
                      UsageCase{{"--listen_addr", "010.0.0.1:80"}, "--listen_addr"},
                      UsageCase{{"--allow_addr", "10.0.0.1, 10.0.0.2"}, "--allow_addr"},
                      UsageCase{{"--allow_addr", "10.0.0.1,,10.0.0.2"}, "--allow_addr"},
                      UsageCase{{"--allow_addr", "10.0.0.1,"}, "--allow_addr"},
                      UsageCase{{"--allow_addr", "[::1]"}, "--allow_addr"},
                      UsageCase{{"--allow_addr", "example.org"}, "--allow_addr"},
                      UsageCase{{"--libvirt_addr", "10.1"}, "--libvirt_addr"},
                      UsageCase{{"--amqp_host", "a", "--amqp_host", "b"}, "--amqp_host"},
                      UsageCase{{"--amqp_user"}, "--amqp_user"},
                      UsageCase{{"--amqp_user", "--amqp_host", "x"}, "--amqp_user"},
                      UsageCase{{"--no_such_option", "1"}, "--no_such_option"},
                      UsageCase{{"positional"}, "positional"}, UsageCase{{"-x"}, "-x"},
                      UsageCase{{"--web_config_file", ""}, "--web_config_file"},
                      // A client certificate needs its key, the key its certificate, and both
                      // the CA that turns TLS on.
                      UsageCase{{"--amqp_tls_ca_file", "ca", "--amqp_tls_cert_file", "c"},
                                "requires '--amqp_tls_key_file"},
                      UsageCase{{"--amqp_tls_ca_file", "ca", "--amqp_tls_key_file", "k"},
                                "requires '--amqp_tls_cert_file"},
                      UsageCase{{"--amqp_tls_cert_file", "c", "--amqp_tls_key_file", "k"},
                                "requires '--amqp_tls_ca_file"}));

TEST(Options, MissingRequiredOptionsAreListed) {
    ParseResult r = parse({"--amqp_retry_interval", "1"}, false);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("--amqp_retry_max <AMQP_RETRY_MAX>"), std::string::npos) << r.err;
    r = parse({}, false);
    EXPECT_NE(r.err.find("--amqp_retry_max"), std::string::npos);
    EXPECT_NE(r.err.find("--amqp_retry_interval"), std::string::npos);
    EXPECT_NE(r.err.find("Usage: plumo-exporter"), std::string::npos);
}

TEST(Options, HelpGoesToStdoutWithPlaceholdersAndDefaults) {
    for (const char* flag : {"-h", "--help"}) {
        ParseResult r = parse({flag}, false);
        EXPECT_FALSE(r.options.has_value());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.err.empty());
        EXPECT_NE(r.out.find("--listen_addr <LISTEN_ADDR>"), std::string::npos);
        EXPECT_NE(r.out.find("Application listen address [default: 0.0.0.0:9100]"),
                  std::string::npos);
        EXPECT_NE(r.out.find("Rabbitmq connect retry interval secs"), std::string::npos);
        EXPECT_NE(r.out.find("Print help"), std::string::npos);
        EXPECT_LT(r.out.find("--listen_addr"), r.out.find("--libvirt_path"));
        EXPECT_LT(r.out.find("--amqp_tls_key_file"), r.out.find("--forget_gone_after <PASSES>"));
        EXPECT_NE(r.out.find("(0: never) [default: 0]"), std::string::npos) << r.out;
    }
}

// A password file stands where the password would: the URI carries the user and an empty
// password (the file's content takes its place at each attempt), the log's URI "***", and
// the options line the path alone.
TEST(Options, APasswordFileIsNamedWhereThePasswordWouldStand) {
    ExporterOptions o = ok({"--amqp_user", "u", "--amqp_passwd_file", "/run/credentials/p"});
    std::vector<config::AmqpEndpoint> endpoints = gen_amqp_endpoints(o);
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(endpoints[0].uri, "amqp://u:@127.0.0.1:5672");
    EXPECT_EQ(endpoints[0].masked_uri, "amqp://u:***@127.0.0.1:5672");
    EXPECT_EQ(endpoints[0].password_file, "/run/credentials/p");
    const std::string line = render(o);
    EXPECT_NE(line.find("amqp_passwd: None"), std::string::npos) << line;
    EXPECT_NE(line.find("amqp_passwd_file: Some(\"/run/credentials/p\")"), std::string::npos)
        << line;
    EXPECT_FALSE(ok({"--amqp_passwd", "p"}).amqp_passwd_file.has_value());
}

// One line naming the program, its version, the revision it was built from (the tests are
// built from a checkout) and the compiler.
TEST(Options, VersionIsOneLineOnStdout) {
    ParseResult r = parse({"--version"}, false);
    EXPECT_FALSE(r.options.has_value());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.err.empty());
    const BuildInfo& info = build_info();
    EXPECT_EQ(r.out, "plumo-exporter " + info.version + " (revision " + info.revision + ", " +
                         info.compiler + ")\n");
    EXPECT_TRUE(std::regex_match(info.version, std::regex(R"(\d+\.\d+\.\d+)"))) << info.version;
    EXPECT_TRUE(std::regex_match(info.revision, std::regex("[0-9a-f]{12}"))) << info.revision;
    EXPECT_TRUE(std::regex_match(info.compiler, std::regex(R"((g|clang)\+\+ \d+\..*)")))
        << info.compiler;
}

// The URI takes every value as given; its masked twin is the same text with "***" where the
// password stands, whatever the password holds, so the log never needs to find the password
// in the URI again. Raw '/' in the user or the password used to defeat exactly that.
TEST(Options, AmqpUriAndItsMaskedTwin) {
    struct Case {
        std::vector<std::string> args;
        std::string uri;
        std::string masked;
    };
    const std::vector<Case> cases = {
        {{}, "amqp://127.0.0.1:5672", "amqp://127.0.0.1:5672"},
        {{"--amqp_user", "bob"}, "amqp://127.0.0.1:5672", "amqp://127.0.0.1:5672"},
        {{"--amqp_passwd", "s3cret"},
         "amqp://admin:s3cret@127.0.0.1:5672",
         "amqp://admin:***@127.0.0.1:5672"},
        {{"--amqp_user", "bob", "--amqp_passwd", "b0b-pw", "--amqp_host", "mq.example",
          "--amqp_port", "5673", "--amqp_vhost", "metrics"},
         "amqp://bob:b0b-pw@mq.example:5673/metrics",
         "amqp://bob:***@mq.example:5673/metrics"},
        {{"--amqp_passwd", ""}, "amqp://admin:@127.0.0.1:5672", "amqp://admin:***@127.0.0.1:5672"},
        // a raw '/' in the user or the password
        {{"--amqp_user", "ops/team", "--amqp_passwd", "pw"},
         "amqp://ops/team:pw@127.0.0.1:5672",
         "amqp://ops/team:***@127.0.0.1:5672"},
        {{"--amqp_passwd", "2024/s3cret"},
         "amqp://admin:2024/s3cret@127.0.0.1:5672",
         "amqp://admin:***@127.0.0.1:5672"},
        {{"--amqp_passwd", "a@b/c"},
         "amqp://admin:a@b/c@127.0.0.1:5672",
         "amqp://admin:***@127.0.0.1:5672"},
        // raw '@' and ':', percent-encoding, a broken escape
        {{"--amqp_passwd", "p@ss:w@rd", "--amqp_vhost", "v"},
         "amqp://admin:p@ss:w@rd@127.0.0.1:5672/v",
         "amqp://admin:***@127.0.0.1:5672/v"},
        {{"--amqp_passwd", "pa%3Ass%40w%2Frd%2541", "--amqp_vhost", "%2f"},
         "amqp://admin:pa%3Ass%40w%2Frd%2541@127.0.0.1:5672/%2f",
         "amqp://admin:***@127.0.0.1:5672/%2f"},
        {{"--amqp_passwd", "p%zz"},
         "amqp://admin:p%zz@127.0.0.1:5672",
         "amqp://admin:***@127.0.0.1:5672"},
        // an IPv6 host, a vhost with '@' or '/'
        {{"--amqp_passwd", "pw", "--amqp_host", "::1"},
         "amqp://admin:pw@::1:5672",
         "amqp://admin:***@::1:5672"},
        {{"--amqp_passwd", "pw", "--amqp_vhost", "a:b@c"},
         "amqp://admin:pw@127.0.0.1:5672/a:b@c",
         "amqp://admin:***@127.0.0.1:5672/a:b@c"},
        {{"--amqp_passwd", "pw", "--amqp_vhost", "/"},
         "amqp://admin:pw@127.0.0.1:5672//",
         "amqp://admin:***@127.0.0.1:5672//"},
        // the broker over TLS
        {{"--amqp_tls_ca_file", "ca.pem"}, "amqps://127.0.0.1:5672", "amqps://127.0.0.1:5672"},
        {{"--amqp_passwd", "2024/s3cret", "--amqp_port", "5671", "--amqp_tls_ca_file", "ca.pem"},
         "amqps://admin:2024/s3cret@127.0.0.1:5671",
         "amqps://admin:***@127.0.0.1:5671"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        ExporterOptions o = ok(c.args);
        EXPECT_EQ(gen_amqp_uri(o), c.uri);
        EXPECT_EQ(gen_masked_amqp_uri(o), c.masked);
        config::AmqpEndpoint endpoint = gen_amqp_endpoint(o);
        EXPECT_EQ(endpoint.uri, c.uri);
        EXPECT_EQ(endpoint.masked_uri, c.masked);
        EXPECT_EQ(endpoint.tls.has_value(), o.amqp_tls_ca_file.has_value());
        if (o.amqp_passwd && !o.amqp_passwd->empty()) {
            EXPECT_EQ(c.masked.find(*o.amqp_passwd), std::string::npos);
        }
    }
}

TEST(Options, AmqpEndpointCarriesTheTlsFiles) {
    config::AmqpEndpoint ca_only = gen_amqp_endpoint(ok({"--amqp_tls_ca_file", "ca.pem"}));
    ASSERT_TRUE(ca_only.tls);
    EXPECT_EQ(ca_only.tls->ca_file, "ca.pem");
    EXPECT_FALSE(ca_only.tls->client);
    config::AmqpEndpoint client =
        gen_amqp_endpoint(ok({"--amqp_tls_ca_file", "ca.pem", "--amqp_tls_cert_file", "me.pem",
                              "--amqp_tls_key_file", "me.key"}));
    ASSERT_TRUE(client.tls && client.tls->client);
    EXPECT_EQ(client.tls->client->cert_file, "me.pem");
    EXPECT_EQ(client.tls->client->key_file, "me.key");
    EXPECT_FALSE(gen_amqp_endpoint(ok({})).tls);
}

TEST(Options, LibvirtUri) {
    struct Case {
        std::vector<std::string> args;
        std::string uri;
    };
    const std::vector<Case> cases = {
        {{"--libvirt_addr", "192.0.2.30"}, "qemu:///system"},
        {{"--libvirt_driver", "QEMU+TCP"}, "qemu:///system"},
        {{"--libvirt_driver", "qemu+ssh"}, "qemu:///system"},
        {{"--libvirt_driver", "qemu+tcp", "--libvirt_addr", "192.0.2.30"},
         "qemu+tcp://root@192.0.2.30:16509/system"},
        {{"--libvirt_driver", "tcp+qemu", "--libvirt_user", "u", "--libvirt_port", "1",
          "--libvirt_path", "session"},
         "tcp+qemu://u@127.0.0.1:1/session"},
        {{"--libvirt_driver", "qemu+tcp", "--libvirt_addr", "fe80::1"},
         "qemu+tcp://root@[fe80::1]:16509/system"},
    };
    for (const auto& c : cases) EXPECT_EQ(gen_libvirt_uri(ok(c.args)), c.uri);
}

TEST(Options, RenderingMasksThePassword) {
    std::string with = render(ok({"--amqp_passwd", "hunter2-secret", "--allow_addr",
                                  "127.0.0.1,::1", "--amqp_vhost", "v\"h"}));
    EXPECT_EQ(with.find("hunter2"), std::string::npos);
    EXPECT_NE(with.find("amqp_passwd: Some(\"***\")"), std::string::npos) << with;
    EXPECT_NE(with.find("allow_addr: [127.0.0.1, ::1]"), std::string::npos) << with;
    EXPECT_NE(with.find("amqp_vhost: Some(\"v\\\"h\")"), std::string::npos) << with;
    EXPECT_TRUE(with.starts_with("ExporterOptions { listen_addr: 0.0.0.0:9100, "));
    std::string without = render(ok({}));
    EXPECT_NE(without.find("amqp_passwd: None"), std::string::npos) << without;
    EXPECT_NE(
        without.find("libvirt_path: \"system\", web_config_file: None, amqp_tls_ca_file: "
                     "None, amqp_tls_cert_file: None, amqp_tls_key_file: None, "
                     "amqp_confirm: false, amqp_connection_name: None, amqp_passwd_file: None, "
                     "forget_gone_after: 0, missed_ticks: count, "),
        std::string::npos)
        << without;
    EXPECT_NE(render(ok({"--forget_gone_after=5", "--missed_ticks", "merge"}))
                  .find(", forget_gone_after: 5, missed_ticks: merge, "),
              std::string::npos);
    EXPECT_NE(without.find(", collection: fresh, helper_refresh: 60"), std::string::npos)
        << without;
    EXPECT_NE(render(ok({"--collection=lean", "--helper_refresh", "5"}))
                  .find(", collection: lean, helper_refresh: 5"),
              std::string::npos);
    std::string tls = render(ok({"--web_config_file", "/etc/web.yml", "--amqp_tls_ca_file", "ca"}));
    EXPECT_NE(tls.find("web_config_file: Some(\"/etc/web.yml\"), amqp_tls_ca_file: Some(\"ca\")"),
              std::string::npos)
        << tls;
}

// Text values reach the log as quoted outside text: control characters and bytes that are not
// UTF-8 escaped, so that the options line is one valid UTF-8 line whatever the command line held.
TEST(Options, RenderingEscapesTextValues) {
    std::string line = render(ok({"--amqp_user", "u\xFF\n", "--amqp_vhost", "caf\xE9",
                                  "--libvirt_path", "p\x1b[2J", "--web_config_file", "/\xFE.yml"}));
    for (std::string_view shown :
         {"amqp_user: \"u\\x{ff}\\n\"", "amqp_vhost: Some(\"caf\\x{e9}\")",
          "libvirt_path: \"p\\u{1b}[2J\"", "web_config_file: Some(\"/\\x{fe}.yml\")"}) {
        EXPECT_NE(line.find(shown), std::string::npos) << shown << "\n" << line;
    }
    EXPECT_TRUE(util::is_valid_utf8(line)) << line;
}

TEST(Options, ScrubbingHidesThePasswordInArgv) {
    std::vector<std::string> storage = {"plumo-exporter",       "--amqp_passwd", "topsecret",
                                        "--amqp_passwd=other1", "--amqp_user",   "admin"};
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    scrub_password(static_cast<int>(argv.size()), argv.data());
    EXPECT_STREQ(argv[2], "***");
    EXPECT_STREQ(argv[3], "--amqp_passwd=***");
    EXPECT_STREQ(argv[5], "admin");
}

}  // namespace
}  // namespace plumo::options
