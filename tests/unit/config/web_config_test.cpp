#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "config/duration.hpp"
#include "config/web_config.hpp"
#include "support.hpp"

namespace plumo::config {
namespace {

using namespace std::string_literals;

const std::string DIR = "/etc/plumo";
const std::string HASH = "$2y$10$mDwo.lAisC94iLAyP81MCesa29IzH37oigHC/42V2pdJlUprsJPze";
const std::string TLS_ON = "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n";

WebConfig parsed(const std::string& yaml) {
    auto config = parse_web_config(yaml, DIR);
    EXPECT_TRUE(config.ok()) << yaml << "\nrefused: " << config.error().key << ": "
                             << config.error().reason;
    return config ? *config : WebConfig{};
}

TEST(WebConfig, EmptyFilesAndEmptySectionsAreEveryDefault) {
    for (const std::string yaml :
         {"", "# only a comment\n", "~", "tls_server_config:\n",
          "http_server_config: ~\nbasic_auth_users:\nrate_limit:\n",
          "rate_limit: {interval: 0, burst: 0}", "rate_limit: {burst: 5}"}) {
        WebConfig config = parsed(yaml);
        EXPECT_FALSE(config.tls_server_config) << yaml;
        EXPECT_TRUE(config.http_server_config.http2) << yaml;
        EXPECT_TRUE(config.http_server_config.headers.empty()) << yaml;
        EXPECT_TRUE(config.basic_auth_users.empty()) << yaml;
        EXPECT_FALSE(config.rate_limit.on()) << yaml;
        EXPECT_TRUE(config.warnings.empty()) << yaml;
    }
}

TEST(WebConfig, EveryKeyIsRead) {
    WebConfig config = parsed(R"(
tls_server_config:
  cert_file: server.pem
  key_file: /abs/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ../ca/clients.pem
  client_allowed_sans: [prometheus.example, "10.0.0.9"]
  min_version: TLS13
  max_version: TLS13
  cipher_suites:
    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
    - TLS_AES_128_GCM_SHA256
  curve_preferences: [X25519, CurveP256]
  prefer_server_cipher_suites: false
http_server_config:
  http2: false
  headers:
    X-Frame-Options: SAMEORIGIN
    Content-Security-Policy: "default-src 'self'"
    X-XSS-Protection: ""
basic_auth_users:
  alice: $2y$10$mDwo.lAisC94iLAyP81MCesa29IzH37oigHC/42V2pdJlUprsJPze
  bob: $2b$12$hNf2lSsxfm0.i4a.1kVpSOVyBCfIB51VRjgBUyv6kdnyTlgWj81Ay
rate_limit:
  interval: 1m30s
  burst: 20
)");
    ASSERT_TRUE(config.tls_server_config);
    const TlsServerConfig& tls = *config.tls_server_config;
    EXPECT_EQ(tls.cert_file, "/etc/plumo/server.pem");
    EXPECT_EQ(tls.key_file, "/abs/server.key");
    EXPECT_EQ(tls.client_ca_file, "/etc/ca/clients.pem");
    EXPECT_EQ(tls.client_auth_type, ClientAuth::require_and_verify_client_cert);
    EXPECT_EQ(tls.client_allowed_sans,
              (std::vector<std::string>{"prometheus.example", "10.0.0.9"}));
    EXPECT_EQ(tls.positions.at("key_file"), (Position{4, 13}));
    EXPECT_EQ(tls.describe("client_ca_file"),
              "tls_server_config.client_ca_file (line 6, column 19)");
    EXPECT_EQ(tls.min_version, TlsVersion::tls13);
    EXPECT_EQ(tls.max_version, TlsVersion::tls13);
    EXPECT_EQ(tls.cipher_suites,
              (std::vector<std::string>{"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                                        "TLS_AES_128_GCM_SHA256"}));
    EXPECT_EQ(tls.curve_preferences, (std::vector<std::string>{"X25519", "CurveP256"}));
    EXPECT_FALSE(tls.prefer_server_cipher_suites);
    EXPECT_FALSE(config.http_server_config.http2);
    // In name order; the blank one sets nothing.
    using Headers = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(config.http_server_config.headers,
              (Headers{{"Content-Security-Policy", "default-src 'self'"},
                       {"X-Frame-Options", "SAMEORIGIN"}}));
    EXPECT_EQ(config.basic_auth_users.size(), 2u);
    EXPECT_EQ(config.basic_auth_users.at("alice"), HASH);
    EXPECT_EQ(config.rate_limit, (RateLimitConfig{std::chrono::seconds(90), 20}));
    EXPECT_TRUE(config.warnings.empty());
}

TEST(WebConfig, TlsDefaultsAndWhatTurnsItOn) {
    WebConfig config = parsed("tls_server_config: {cert_file: c.pem, key_file: k.pem}");
    ASSERT_TRUE(config.tls_server_config);
    const TlsServerConfig& tls = *config.tls_server_config;
    EXPECT_EQ(tls.client_auth_type, ClientAuth::no_client_cert);
    EXPECT_EQ(tls.min_version, TlsVersion::tls12);
    EXPECT_FALSE(tls.max_version);
    EXPECT_TRUE(tls.prefer_server_cipher_suites);
    EXPECT_TRUE(tls.cipher_suites.empty());
    // Without a certificate, key, client authority or client auth type, the section leaves
    // the endpoint in clear text, whatever else it says.
    EXPECT_FALSE(parsed("tls_server_config: {min_version: TLS13, client_allowed_sans: [x]}")
                     .tls_server_config);
    EXPECT_FALSE(parsed("tls_server_config: {cert_file: '', cert: '', client_auth_type: ''}")
                     .tls_server_config);
    EXPECT_FALSE(tls.client_allowed_sans);
    // PEM text in the file turns it on too, and a file and its text may both be given (the
    // file is read).
    config = parsed(
        "tls_server_config:\n  cert: |\n    -----BEGIN CERTIFICATE-----\n"
        "    abc\n  key_file: k.pem\n  client_ca: x\n  client_ca_file: ca.pem\n"
        "  client_auth_type: RequireAndVerifyClientCert\n");
    ASSERT_TRUE(config.tls_server_config);
    EXPECT_EQ(config.tls_server_config->cert, "-----BEGIN CERTIFICATE-----\nabc\n");
    EXPECT_EQ(config.tls_server_config->client_ca, "x");
    EXPECT_EQ(config.named_files(),
              (std::vector<std::string>{"/etc/plumo/k.pem", "/etc/plumo/ca.pem"}));
    ASSERT_EQ(config.warnings.size(), 1u);
    EXPECT_EQ(config.warnings[0],
              "tls_server_config.client_ca (line 6, column 14) is not used: client_ca_file is "
              "given as well, and the file is read instead");
    // An empty list of names is a list of names, unlike none.
    config =
        parsed(TLS_ON + "  client_auth_type: RequireAnyClientCert\n  client_allowed_sans: []\n");
    ASSERT_TRUE(config.tls_server_config->client_allowed_sans);
    EXPECT_TRUE(config.tls_server_config->client_allowed_sans->empty());
    config = parsed(TLS_ON + "  client_auth_type: RequireAnyClientCert\n  client_allowed_sans:\n");
    EXPECT_FALSE(config.tls_server_config->client_allowed_sans);
    // The old name of RequireAnyClientCert is still accepted.
    config = parsed(
        "tls_server_config: {cert_file: c, key_file: k, client_auth_type: RequireClientCert}");
    EXPECT_EQ(config.tls_server_config->client_auth_type, ClientAuth::require_any_client_cert);
}

TEST(WebConfig, RelativePathsAreTakenAgainstTheFilesDirectory) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "conf");
    testing::write_file(dir.path() / "conf" / "web.yml",
                        "tls_server_config:\n  cert_file: tls/../c.pem\n  key_file: k.pem\n");
    auto config = load_web_config((dir.path() / "conf" / "web.yml").string());
    ASSERT_TRUE(config.ok()) << config.error().reason;
    EXPECT_EQ(config->tls_server_config->cert_file, (dir.path() / "conf" / "c.pem").string());
    EXPECT_EQ(config->tls_server_config->key_file, (dir.path() / "conf" / "k.pem").string());
}

TEST(WebConfig, FilesThatCannotBeRead) {
    testing::TempDir dir;
    auto missing = load_web_config((dir.path() / "absent.yml").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().key, "");
    EXPECT_NE(missing.error().reason.find("absent.yml: No such file or directory"),
              std::string::npos)
        << missing.error().reason;
    auto directory = load_web_config(dir.path().string());
    ASSERT_FALSE(directory.ok());
    EXPECT_NE(directory.error().reason.find("is a directory"), std::string::npos);
}

struct Refused {
    std::string yaml;
    std::string message;  // a part of describe(error): the key, where, and why
};

TEST(WebConfig, RefusalsNameTheKeyWhereItStandsAndWhy) {
    const std::vector<Refused> cases = {
        // YAML itself, and the shape of the file.
        {"tls_server_config: [unclosed",
         "line 1, column 1: YAML syntax error: end of sequence flow not found"},
        {"a: b\n c: d\n", "line 2, column 3: YAML syntax error: illegal map value"},
        {"- a list\n",
         "line 1, column 1: the file must be a mapping of keys to values, not a list"},
        {"just text", "not a single value"},
        // Unknown keys at every level.
        {"tls_config: {}",
         "tls_config (line 1, column 1): unknown key; the keys here are "
         "tls_server_config, http_server_config, basic_auth_users, rate_limit"},
        {"tls_server_config: {cert_file: c, key_fil: k}",
         "tls_server_config.key_fil (line 1, column 35): unknown key; the keys here are cert, key"},
        {"http_server_config: {http3: true}", "http_server_config.http3 (line 1, column 22)"},
        {"rate_limit: {period: 1s}",
         "rate_limit.period (line 1, column 14): unknown key; the "
         "keys here are interval, burst"},
        {"tls_server_config:\n  cert_file: a\n  cert_file: b\n",
         "tls_server_config.cert_file (line 3, column 3): is given twice (first at line 2, "
         "column 3)"},
        {"? [a, b]\n: c\n", "line 1, column 3: has a key that is a list"},
        // Wrong types.
        {"tls_server_config: yes", "tls_server_config (line 1, column 20): must be a mapping"},
        {"tls_server_config: {cert_file: [a], key_file: k}",
         "tls_server_config.cert_file (line 1, column 32): must be a single value, not a list"},
        {"tls_server_config: {client_allowed_sans: a.example}",
         "tls_server_config.client_allowed_sans (line 1, column 42): must be a list, not a "
         "single value"},
        {"tls_server_config: {cipher_suites: [[a]]}",
         "tls_server_config.cipher_suites (line 1, column 37): must be a list of single values, "
         "but has a list"},
        {"http_server_config: {http2: maybe}",
         "http_server_config.http2 (line 1, column 29): must be true or false"},
        {"http_server_config: {http2: 'true'}", "must be true or false without quotes"},
        {"tls_server_config: {prefer_server_cipher_suites: 1}",
         "tls_server_config.prefer_server_cipher_suites (line 1, column 50): must be true or "
         "false"},
        {"http_server_config: {headers: [X-Frame-Options]}",
         "http_server_config.headers (line 1, column 31): must be a mapping"},
        {"basic_auth_users: [alice]", "basic_auth_users (line 1, column 19): must be a mapping"},
        {"rate_limit: 1s", "rate_limit (line 1, column 13): must be a mapping"},
        // Values.
        {TLS_ON + "  client_auth_type: requireandverifyclientcert",
         "tls_server_config.client_auth_type (line 4, column 21): is not a client auth type; "
         "expected one of NoClientCert, RequestClientCert"},
        {TLS_ON + "  min_version: TLS1.2",
         "tls_server_config.min_version (line 4, column 16): is not a TLS version; expected one "
         "of TLS10, TLS11, TLS12, TLS13"},
        {TLS_ON + "  max_version: SSL30", "tls_server_config.max_version (line 4, column 16)"},
        {TLS_ON + "  cipher_suites:\n    - TLS_AES_128_GCM_SHA256\n"
                  "    - TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA\n",
         "tls_server_config.cipher_suites (line 6, column 7): item 2 is not a cipher suite this "
         "exporter accepts (an unknown or insecure one); expected one of "
         "TLS_RSA_WITH_AES_128_CBC_SHA, "},
        {TLS_ON + "  cipher_suites: [ECDHE-RSA-AES128-GCM-SHA256]", "item 1 is not a cipher suite"},
        {TLS_ON + "  curve_preferences: [X25519, P-256]",
         "tls_server_config.curve_preferences (line 4, column 31): item 2 is not a curve; "
         "expected one of CurveP256, CurveP384, CurveP521, X25519"},
        {"rate_limit: {interval: 1x}",
         "rate_limit.interval (line 1, column 24): is not a duration; expected a number with a "
         "unit such as 1s, 500ms or 1m30s, or 0 for no limit"},
        {"rate_limit: {interval: 1.5}",
         "rate_limit.interval (line 1, column 24): is not a duration"},
        {"rate_limit: {interval: [1s]}",
         "rate_limit.interval (line 1, column 24): is not a duration"},
        {"rate_limit: {interval: 1s, burst: '5'}",
         "rate_limit.burst (line 1, column 35): must be a whole number, without quotes"},
        {"rate_limit: {interval: 1s, burst: 2.5}", "rate_limit.burst (line 1, column 35)"},
        // The section's rules.
        {"tls_server_config: {cert_file: c.pem}",
         "tls_server_config.key_file (line 1, column 1): missing: serving TLS needs a key, in "
         "key_file or key"},
        {"tls_server_config: {key: k}", "tls_server_config.cert_file (line 1, column 1): missing"},
        {"tls_server_config: {cert: '', key_file: k}", "tls_server_config.cert_file"},
        {"tls_server_config: {cert_file: c, key: ''}", "tls_server_config.key_file"},
        {"tls_server_config:\n  client_auth_type: RequireAndVerifyClientCert\n",
         "tls_server_config.cert_file (line 1, column 1): missing"},
        {TLS_ON + "  client_ca_file: ca.pem",
         "tls_server_config.client_ca_file (line 4, column 19): is given, but client_auth_type "
         "is NoClientCert"},
        {TLS_ON + "  client_ca: PEM", "tls_server_config.client_ca (line 4, column 14): is given"},
        {TLS_ON + "  min_version: TLS13\n  max_version: TLS12",
         "tls_server_config.min_version (line 4, column 16): is newer than max_version"},
        // HTTP/2 needs one of its two suites from TLS 1.2, wherever http2 is said.
        {TLS_ON + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384]\n"
                  "  max_version: TLS12\n",
         "tls_server_config.cipher_suites (line 4, column 18): leaves out the suite HTTP/2 "
         "requires of TLS 1.2"},
        {"http_server_config: {http2: true}\n" + TLS_ON +
             "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
         "tls_server_config.cipher_suites (line 5, column 18): leaves out"},
        // Headers.
        {"http_server_config: {headers: {Server: plumo}}",
         "http_server_config.headers.Server (line 1, column 32): this header cannot be set"},
        {"http_server_config: {headers: {x-frame-options: deny}}",
         "http_server_config.headers.x-frame-options (line 1, column 32): this header cannot"},
        {"http_server_config: {headers: {X-Frame-Options: allow-from x}}",
         "http_server_config.headers.X-Frame-Options (line 1, column 49): must be deny or "
         "sameorigin (any case)"},
        {"http_server_config: {headers: {X-Content-Type-Options: sniff}}",
         "http_server_config.headers.X-Content-Type-Options (line 1, column 56): must be nosniff"},
        {"http_server_config: {headers: {Content-Security-Policy: \"a\\r\\nSet-Cookie: x\"}}",
         "http_server_config.headers.Content-Security-Policy (line 1, column 57): must not hold "
         "control characters"},
        // Users.
        {"basic_auth_users: {alice: secret}",
         "basic_auth_users.alice (line 1, column 27): is not a bcrypt hash"},
        {"basic_auth_users:\n  alice: ~\n", "basic_auth_users.alice (line 2, column 10): is not"},
        {"basic_auth_users: {alice: " + HASH.substr(0, 59) + "}", "not a bcrypt"},
        {"basic_auth_users: {alice: $2x$10$" + HASH.substr(7) + "}", "not a bcrypt"},
        {"basic_auth_users: {alice: $2y$03$" + HASH.substr(7) + "}", "a cost from 04 to 31"},
        {"basic_auth_users: {alice: $1$abc$" + HASH.substr(13) + "}", "not a bcrypt"},
        {"basic_auth_users: {\"al:ice\": " + HASH + "}",
         "basic_auth_users (line 1, column 20): has a user name that holds ':'"},
        {"basic_auth_users: {alice: " + HASH + ", alice: " + HASH + "}",
         "basic_auth_users.alice (line 1, column 89): is given twice (first at line 1, column 20)"},
    };
    for (const Refused& c : cases) {
        auto config = parse_web_config(c.yaml, DIR);
        if (config.ok()) {
            ADD_FAILURE() << "accepted:\n" << c.yaml;
            continue;
        }
        EXPECT_NE(describe(config.error()).find(c.message), std::string::npos)
            << c.yaml << "\nrefused: " << describe(config.error());
    }
}

// Whatever value is wrong, and wherever, the message names the key and its place and quotes
// nothing: the wrong file (a private key), a hash pasted where a name goes, a value that
// yaml-cpp itself would quote.
TEST(WebConfig, NoRefusalQuotesAValueFromTheFile) {
    const std::string SECRET = "Zm9vYmFyc2VjcmV0";
    const std::string KEY_FILE = "-----BEGIN PRIVATE KEY-----\n" + SECRET +
                                 "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n"
                                 "-----END PRIVATE KEY-----\n";
    const std::string ENCRYPTED =
        "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
        "DEK-Info: AES-128-CBC,3F17F5316E2BAC89\n\n" +
        SECRET + "\n-----END RSA PRIVATE KEY-----\n";
    const std::vector<std::string> files = {
        KEY_FILE,
        ENCRYPTED,
        "alice:$2y$10$" + SECRET + std::string(53 - SECRET.size(), 'a') + "\n",
        "basic_auth_users:\n  " + HASH + ": alice\n",
        "basic_auth_users:\n  alice: " + SECRET + "\n",
        "basic_auth_users:\n  alice: \"" + SECRET + "\\q\"\n",
        "basic_auth_users:\n  alice: \"" + SECRET + "\\uZZZZ\"\n",
        "%YAML " + SECRET + "\n---\na: b\n",
        TLS_ON + "  min_version: " + SECRET + "\n",
        TLS_ON + "  client_auth_type: " + SECRET + "\n",
        TLS_ON + "  cipher_suites: [" + SECRET + "]\n",
        TLS_ON + "  curve_preferences: [" + SECRET + "]\n",
        TLS_ON + "  client_allowed_sans: " + SECRET + "\n",
        "http_server_config: {http2: " + SECRET + "}\n",
        "http_server_config: {headers: {X-Frame-Options: " + SECRET + "}}\n",
        "rate_limit: {interval: " + SECRET + "}\n",
        "rate_limit: {burst: " + SECRET + "}\n",
        SECRET + "\n",
        "- " + SECRET + "\n",
    };
    for (const std::string& file : files) {
        auto config = parse_web_config(file, DIR);
        if (config.ok()) {
            ADD_FAILURE() << "accepted:\n" << file;
            continue;
        }
        std::string message = describe(config.error());
        EXPECT_EQ(message.find(SECRET.substr(0, 8)), std::string::npos) << file << "\n" << message;
        EXPECT_EQ(message.find("$2y$10$"), std::string::npos) << file << "\n" << message;
    }
}

TEST(WebConfig, ControlCharactersInKeysAreEscaped) {
    auto config = parse_web_config("\"bad\\e[31mkey\": 1", DIR);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().key, "bad\\u{1b}[31mkey");
}

TEST(WebConfig, ValidBcryptHashesAndHeaderValuesInAnyCase) {
    WebConfig config = parsed("basic_auth_users:\n  a: $2a$04$" + HASH.substr(7) +
                              "\n  b: $2b$31$" + HASH.substr(7) + "\n  '': " + HASH +
                              "\nhttp_server_config:\n  headers:\n    X-Frame-Options: Deny\n"
                              "    X-Content-Type-Options: NOSNIFF\n");
    EXPECT_EQ(config.basic_auth_users.size(), 3u);
    EXPECT_EQ(config.http_server_config.headers.size(), 2u);
}

TEST(WebConfig, RateLimitIntervalsAreDurationsOrNanoseconds) {
    using std::chrono::nanoseconds;
    struct Case {
        std::string interval;
        nanoseconds expected;
    };
    const std::vector<Case> cases = {
        {"1s", std::chrono::seconds(1)},
        {"'1s'", std::chrono::seconds(1)},
        {"500ms", std::chrono::milliseconds(500)},
        {"1h30m", std::chrono::minutes(90)},
        {"1.5s", std::chrono::milliseconds(1500)},
        {".5m", std::chrono::seconds(30)},
        {"2us", nanoseconds(2000)},
        {"\"2\u00b5s\"", nanoseconds(2000)},
        {"7ns", nanoseconds(7)},
        {"0", nanoseconds(0)},
        {"'0'", nanoseconds(0)},
        {"-1s", std::chrono::seconds(-1)},
        // A bare number counts nanoseconds, as the format reads it.
        {"250", nanoseconds(250)},
    };
    for (const Case& c : cases) {
        WebConfig config = parsed("rate_limit: {interval: " + c.interval + ", burst: 3}");
        EXPECT_EQ(config.rate_limit.interval, c.expected) << c.interval;
        EXPECT_EQ(config.rate_limit.on(), c.expected.count() > 0) << c.interval;
    }
    for (std::string_view bad : {"", "s", "1", "1.", "1x", "1s2", "--1s", "9223372037s", "1e3s"}) {
        EXPECT_FALSE(parse_duration(bad)) << bad;
    }
    EXPECT_EQ(parse_duration("1."s + "s"), std::chrono::seconds(1));
    EXPECT_EQ(parse_duration("2562047h47m16.854775807s"),
              nanoseconds(std::numeric_limits<int64_t>::max()));
    EXPECT_FALSE(parse_duration("2562047h47m16.854775808s"));
    EXPECT_EQ(parse_duration("-2562047h47m16.854775808s"),
              nanoseconds(std::numeric_limits<int64_t>::min()));
}

// What the format allows that an operator may not expect is said, once per file.
TEST(WebConfig, SurprisingButValidFilesCarryWarnings) {
    struct Case {
        std::string yaml;
        std::string warning;  // a part of the one warning
    };
    const std::vector<Case> cases = {
        {TLS_ON + "  client_auth_type: VerifyClientCertIfGiven\n",
         "tls_server_config.client_auth_type (line 4, column 21) is VerifyClientCertIfGiven "
         "without client_ca_file or client_ca: client certificates are verified against the "
         "system's certificate authorities"},
        {TLS_ON + "  client_auth_type: RequireAndVerifyClientCert\n", "system's certificate"},
        {TLS_ON + "  client_allowed_sans: [a.example]\n",
         "tls_server_config.client_allowed_sans (line 4, column 24) has no effect"},
        {TLS_ON + "  cert: PEM\n", "tls_server_config.cert (line 4, column 9) is not used"},
        {"rate_limit: {interval: 1s}",
         "rate_limit (line 1, column 1) has an interval but no burst above 0: no request has a "
         "token, so every request is answered 429"},
        {"rate_limit: {interval: 100, burst: 1}",
         "rate_limit.interval (line 1, column 24) is a number without a unit, which counts "
         "nanoseconds"},
    };
    for (const Case& c : cases) {
        WebConfig config = parsed(c.yaml);
        ASSERT_EQ(config.warnings.size(), 1u) << c.yaml;
        EXPECT_NE(config.warnings[0].find(c.warning), std::string::npos) << c.yaml << "\n"
                                                                         << config.warnings[0];
    }
}

}  // namespace
}  // namespace plumo::config
