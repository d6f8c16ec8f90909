#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/web_config.hpp"
#include "support.hpp"

namespace plumo::http {
namespace {

const std::string DIR = "/etc/plumo";
const std::string HASH = "$2y$10$mDwo.lAisC94iLAyP81MCesa29IzH37oigHC/42V2pdJlUprsJPze";

WebConfig parsed(const std::string& yaml) {
    auto config = parse_web_config(yaml, DIR);
    EXPECT_TRUE(config.ok()) << yaml << "\nrefused: " << config.error().key << ": "
                             << config.error().reason;
    return config ? *config : WebConfig{};
}

TEST(WebConfig, EmptyFilesAndEmptySectionsAreEveryDefault) {
    for (const std::string yaml : {"", "# only a comment\n", "~", "tls_server_config:\n",
                                   "http_server_config: ~\nbasic_auth_users:\n"}) {
        WebConfig config = parsed(yaml);
        EXPECT_FALSE(config.tls_server_config) << yaml;
        EXPECT_TRUE(config.http_server_config.http2) << yaml;
        EXPECT_TRUE(config.http_server_config.headers.empty()) << yaml;
        EXPECT_TRUE(config.basic_auth_users.empty()) << yaml;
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
)");
    ASSERT_TRUE(config.tls_server_config);
    const TlsServerConfig& tls = *config.tls_server_config;
    EXPECT_EQ(tls.cert_file, "/etc/plumo/server.pem");
    EXPECT_EQ(tls.key_file, "/abs/server.key");
    EXPECT_EQ(tls.client_ca_file, "/etc/ca/clients.pem");
    EXPECT_EQ(tls.client_auth_type, ClientAuth::require_and_verify_client_cert);
    EXPECT_EQ(tls.client_allowed_sans,
              (std::vector<std::string>{"prometheus.example", "10.0.0.9"}));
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
    EXPECT_FALSE(
        parsed("tls_server_config: {cert_file: '', client_auth_type: ''}").tls_server_config);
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
    std::string key;
    std::string reason;  // a part of the reason
};

const std::string TLS_ON = "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n";

TEST(WebConfig, RefusalsNameTheKeyAndWhy) {
    const std::vector<Refused> cases = {
        // YAML itself, and the shape of the file.
        {"tls_server_config: [unclosed", "", "YAML syntax error at line 1, column "},
        {"a: b\n c: d\n", "", "YAML syntax error at line 2"},
        {"- a list\n", "", "must be a mapping of keys to values, not a list"},
        {"just text", "", "not \"just text\""},
        // Unknown keys at every level, and keys the format has that this exporter has not.
        {"tls_config: {}", "tls_config", "unknown key; the keys here are tls_server_config"},
        {"tls_server_config: {cert_file: c, key_fil: k}", "tls_server_config.key_fil",
         "unknown key"},
        {"http_server_config: {http3: true}", "http_server_config.http3", "unknown key"},
        {"rate_limit: {interval: 1s, burst: 20}", "rate_limit", "not supported by this exporter"},
        {"tls_server_config: {cert: '-----BEGIN', key_file: k}", "tls_server_config.cert",
         "not supported by this exporter: give the PEM text in a file, named by cert_file"},
        {"tls_server_config: {key: x}", "tls_server_config.key", "not supported"},
        {"tls_server_config: {client_ca: x}", "tls_server_config.client_ca", "not supported"},
        {"tls_server_config: {cert_file: a, cert_file: b}", "tls_server_config.cert_file",
         "is given twice"},
        {"? [a, b]\n: c\n", "", "has a key that is a list"},
        // Wrong types.
        {"tls_server_config: yes", "tls_server_config", "must be a mapping"},
        {"tls_server_config: {cert_file: [a], key_file: k}", "tls_server_config.cert_file",
         "must be a single value, not a list"},
        {"tls_server_config: {client_allowed_sans: a.example}",
         "tls_server_config.client_allowed_sans", "must be a list, not \"a.example\""},
        {"tls_server_config: {cipher_suites: [[a]]}", "tls_server_config.cipher_suites",
         "must be a list of single values, but has a list"},
        {"http_server_config: {http2: maybe}", "http_server_config.http2",
         "must be true or false, not \"maybe\""},
        {"http_server_config: {http2: 'true'}", "http_server_config.http2",
         "must be true or false without quotes"},
        {"tls_server_config: {prefer_server_cipher_suites: 1}",
         "tls_server_config.prefer_server_cipher_suites", "must be true or false"},
        {"http_server_config: {headers: [X-Frame-Options]}", "http_server_config.headers",
         "must be a mapping"},
        {"basic_auth_users: [alice]", "basic_auth_users", "must be a mapping"},
        // Values.
        {TLS_ON + "  client_auth_type: requireandverifyclientcert",
         "tls_server_config.client_auth_type", "unknown client auth type"},
        {TLS_ON + "  min_version: TLS1.2", "tls_server_config.min_version",
         "unknown TLS version \"TLS1.2\"; one of TLS10, TLS11, TLS12, TLS13"},
        {TLS_ON + "  max_version: SSL30", "tls_server_config.max_version", "unknown TLS version"},
        {TLS_ON + "  cipher_suites: [TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA]",
         "tls_server_config.cipher_suites", "unknown or insecure cipher suite"},
        {TLS_ON + "  cipher_suites: [ECDHE-RSA-AES128-GCM-SHA256]",
         "tls_server_config.cipher_suites", "one of TLS_RSA_WITH_AES_128_CBC_SHA, "},
        {TLS_ON + "  curve_preferences: [P-256]", "tls_server_config.curve_preferences",
         "unknown curve \"P-256\"; one of CurveP256, CurveP384, CurveP521, X25519"},
        // The section's rules.
        {"tls_server_config: {cert_file: c.pem}", "tls_server_config.key_file", "missing"},
        {"tls_server_config: {key_file: k.pem}", "tls_server_config.cert_file", "missing"},
        {"tls_server_config: {client_auth_type: RequireAndVerifyClientCert}",
         "tls_server_config.cert_file", "missing"},
        {TLS_ON + "  client_ca_file: ca.pem", "tls_server_config.client_ca_file",
         "client_auth_type is NoClientCert"},
        {TLS_ON + "  client_auth_type: RequireAndVerifyClientCert",
         "tls_server_config.client_ca_file", "missing"},
        {TLS_ON + "  client_auth_type: VerifyClientCertIfGiven", "tls_server_config.client_ca_file",
         "missing"},
        {TLS_ON + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.pem\n"
                  "  client_allowed_sans: [a]",
         "tls_server_config.client_allowed_sans", "a client may send no certificate"},
        {TLS_ON + "  client_auth_type: RequestClientCert\n  client_allowed_sans: [a]",
         "tls_server_config.client_allowed_sans", "needs client_auth_type RequireAnyClientCert"},
        {TLS_ON + "  min_version: TLS13\n  max_version: TLS12", "tls_server_config.min_version",
         "newer than max_version"},
        // Headers.
        {"http_server_config: {headers: {Server: plumo}}", "http_server_config.headers.Server",
         "this header cannot be set"},
        {"http_server_config: {headers: {x-frame-options: deny}}",
         "http_server_config.headers.x-frame-options", "cannot be set"},
        {"http_server_config: {headers: {X-Frame-Options: allow-from x}}",
         "http_server_config.headers.X-Frame-Options",
         "must be deny or sameorigin (any case), not \"allow-from x\""},
        {"http_server_config: {headers: {X-Content-Type-Options: sniff}}",
         "http_server_config.headers.X-Content-Type-Options", "must be nosniff"},
        {"http_server_config: {headers: {Content-Security-Policy: \"a\\r\\nSet-Cookie: x\"}}",
         "http_server_config.headers.Content-Security-Policy", "control characters"},
        // Users.
        {"basic_auth_users: {alice: secret}", "basic_auth_users.alice", "is not a bcrypt hash"},
        {"basic_auth_users: {alice: ~}", "basic_auth_users.alice", "is not a bcrypt hash"},
        {"basic_auth_users: {alice: " + HASH.substr(0, 59) + "}", "basic_auth_users.alice",
         "not a bcrypt"},
        {"basic_auth_users: {alice: $2x$10$" + HASH.substr(7) + "}", "basic_auth_users.alice",
         "not a bcrypt"},
        {"basic_auth_users: {alice: $2y$03$" + HASH.substr(7) + "}", "basic_auth_users.alice",
         "a cost from 04 to 31"},
        {"basic_auth_users: {alice: $1$abc$" + HASH.substr(13) + "}", "basic_auth_users.alice",
         "not a bcrypt"},
        {"basic_auth_users: {\"al:ice\": " + HASH + "}", "basic_auth_users.al:ice",
         "cannot hold ':'"},
        {"basic_auth_users: {alice: " + HASH + ", alice: " + HASH + "}", "basic_auth_users.alice",
         "is given twice"},
    };
    for (const Refused& c : cases) {
        auto config = parse_web_config(c.yaml, DIR);
        if (config.ok()) {
            ADD_FAILURE() << "accepted:\n" << c.yaml;
            continue;
        }
        EXPECT_EQ(config.error().key, c.key) << c.yaml;
        EXPECT_NE(config.error().reason.find(c.reason), std::string::npos)
            << c.yaml << "\nreason: " << config.error().reason;
    }
}

TEST(WebConfig, MessagesNeverQuoteAPasswordHashAndEscapeControlCharacters) {
    std::string not_quite = "$2y$10$" + std::string(52, 'a') + "!";
    auto config = parse_web_config("basic_auth_users: {alice: '" + not_quite + "'}", DIR);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().reason.find(not_quite), std::string::npos);
    config = parse_web_config("\"bad\\e[31mkey\": 1", DIR);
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

}  // namespace
}  // namespace plumo::http
