#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "http/tls/alpn.hpp"
#include "http/tls/peer_names.hpp"
#include "http/tls/server_context.hpp"
#include "support.hpp"
#include "tls_handshake.hpp"
#include "tls_pki.hpp"

namespace plumo::http::tls {
namespace {

using config::ClientAuth;
using config::TlsServerConfig;
using config::TlsVersion;
using testing::TlsClient;
using testing::TlsOutcome;

// One throw-away PKI for the process: the endpoint's authority and one it does not trust.
struct Pki {
    testing::TempDir dir;
    testing::TlsPki ca{dir.path(), "ca"};
    testing::TlsPki other{dir.path(), "other"};
    testing::TlsPki::Leaf server = ca.issue("server");
    testing::TlsPki::Leaf client =
        ca.issue("client", {"DNS:client.example", "email:ops@example.org", "IP:10.1.2.3",
                            "IP:2001:db8::7", "URI:spiffe://plumo/scraper"});
    testing::TlsPki::Leaf stranger = other.issue("stranger", {"DNS:client.example"});
    testing::TlsPki::Leaf rsa = ca.issue("rsa", {"DNS:localhost"}, testing::TlsPki::KeyType::rsa);
};

class ServerContext : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { pki_ = std::make_unique<Pki>(); }
    static void TearDownTestSuite() { pki_.reset(); }

    static const Pki& pki() { return *pki_; }

    static TlsServerConfig config() {
        TlsServerConfig c;
        c.cert_file = pki().server.cert;
        c.key_file = pki().server.key;
        return c;
    }

    static TlsClient client() {
        TlsClient c;
        c.trusted_ca = pki().ca.ca_cert();
        return c;
    }

    static std::shared_ptr<boost::asio::ssl::context> build(const TlsServerConfig& c,
                                                            bool http2 = true) {
        auto context = build_server_context(c, http2);
        if (!context) {
            ADD_FAILURE() << context.error();
            return nullptr;
        }
        return *context;
    }

    static TlsOutcome handshake(const TlsServerConfig& c, const TlsClient& setup,
                                bool http2 = true) {
        auto context = build(c, http2);
        if (!context) return {};
        return testing::tls_handshake(context->native_handle(), setup);
    }

  private:
    static std::unique_ptr<Pki> pki_;
};

std::unique_ptr<Pki> ServerContext::pki_;

TEST_F(ServerContext, ServesTls13WithTheChainAsLocalhost) {
    TlsOutcome outcome = handshake(config(), client());
    EXPECT_TRUE(outcome.client_ok) << outcome.client_error;
    EXPECT_TRUE(outcome.server_ok) << outcome.server_error;
    EXPECT_EQ(outcome.version, "TLSv1.3");
    EXPECT_EQ(outcome.protocol, "");
    EXPECT_TRUE(outcome.authorities_sent.empty());
}

TEST_F(ServerContext, AlpnPrefersH2WhenOnThenHttp11ThenNone) {
    struct Case {
        bool http2;
        std::vector<std::string> offered;
        std::string chosen;
    };
    const std::vector<Case> cases = {
        {true, {"h2", "http/1.1"}, "h2"},
        {true, {"http/1.1", "h2"}, "h2"},
        {false, {"h2", "http/1.1"}, "http/1.1"},
        {true, {"http/1.1"}, "http/1.1"},
        {false, {"h2"}, ""},
        {true, {"spdy/3", "acme-tls/1"}, ""},
        {true, {}, ""},
    };
    for (const Case& c : cases) {
        TlsClient setup = client();
        setup.alpn = c.offered;
        TlsOutcome outcome = handshake(config(), setup, c.http2);
        EXPECT_TRUE(outcome.server_ok) << outcome.server_error;
        EXPECT_EQ(outcome.protocol, c.chosen)
            << "http2 " << c.http2 << ", offered " << ::testing::PrintToString(c.offered);
    }
}

TEST(ChooseAlpn, ReadsTheWireFormAndStopsAtABrokenLength) {
    auto chosen = [](std::string_view wire, bool http2) {
        auto bytes = reinterpret_cast<const unsigned char*>(wire.data());
        auto name = choose_alpn({bytes, wire.size()}, http2);
        return name ? std::string(reinterpret_cast<const char*>(name->data()), name->size())
                    : std::string("(none)");
    };
    using namespace std::string_view_literals;
    EXPECT_EQ(chosen("\x08http/1.1\x02h2"sv, true), "h2");
    EXPECT_EQ(chosen("\x08http/1.1\x02h2"sv, false), "http/1.1");
    EXPECT_EQ(chosen("\x03h2c\x08http/1.1"sv, true), "http/1.1");
    EXPECT_EQ(chosen("\x08http/1.1\x09h2"sv, true), "http/1.1");  // the second name overruns
    EXPECT_EQ(chosen("\x00\x02h2"sv, true), "(none)");
    EXPECT_EQ(chosen(""sv, true), "(none)");
}

TEST_F(ServerContext, VersionsAreBoundedTls12AndUpByDefault) {
    TlsClient old_client = client();
    old_client.max_version = TLS1_1_VERSION;
    TlsOutcome refused = handshake(config(), old_client);
    EXPECT_FALSE(refused.server_ok);
    EXPECT_NE(refused.server_error.find("unsupported protocol"), std::string::npos)
        << refused.server_error;

    TlsServerConfig legacy = config();
    legacy.min_version = TlsVersion::tls10;
    for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        old_client.max_version = version;
        TlsOutcome outcome = handshake(legacy, old_client);
        EXPECT_TRUE(outcome.server_ok) << outcome.server_error;
        EXPECT_EQ(outcome.version, version == TLS1_VERSION ? "TLSv1" : "TLSv1.1");
    }

    TlsServerConfig capped = config();
    capped.max_version = TlsVersion::tls12;
    EXPECT_EQ(handshake(capped, client()).version, "TLSv1.2");
    capped.min_version = TlsVersion::tls13;
    capped.max_version = TlsVersion::tls13;
    TlsClient tls12_client = client();
    tls12_client.max_version = TLS1_2_VERSION;
    EXPECT_FALSE(handshake(capped, tls12_client).server_ok);
}

TEST_F(ServerContext, CipherSuitesInTheServersOrderOrTheClients) {
    TlsServerConfig c = config();
    c.max_version = TlsVersion::tls12;
    c.cipher_suites = {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
                       "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"};
    TlsClient setup = client();
    setup.ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305";
    EXPECT_EQ(handshake(c, setup).cipher, "ECDHE-ECDSA-CHACHA20-POLY1305");
    c.prefer_server_cipher_suites = false;
    EXPECT_EQ(handshake(c, setup).cipher, "ECDHE-ECDSA-AES128-GCM-SHA256");

    setup.ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384";
    TlsOutcome unlisted = handshake(c, setup);
    EXPECT_FALSE(unlisted.server_ok);
    EXPECT_NE(unlisted.server_error.find("no shared cipher"), std::string::npos)
        << unlisted.server_error;

    // TLS 1.3 names change nothing; listing only those leaves TLS 1.2 no suite at all.
    TlsServerConfig only13 = config();
    only13.cipher_suites = {"TLS_CHACHA20_POLY1305_SHA256"};
    EXPECT_EQ(handshake(only13, client()).cipher, "TLS_AES_256_GCM_SHA384");
    TlsClient tls12_client = client();
    tls12_client.max_version = TLS1_2_VERSION;
    EXPECT_FALSE(handshake(only13, tls12_client).server_ok);
}

TEST_F(ServerContext, CurvePreferencesBoundTheKeyExchange) {
    TlsServerConfig c = config();
    c.curve_preferences = {"CurveP384"};
    EXPECT_EQ(handshake(c, client()).group, "secp384r1");
    TlsClient x25519_only = client();
    x25519_only.groups = "X25519";
    EXPECT_FALSE(handshake(c, x25519_only).server_ok);
    c.curve_preferences = {"X25519", "CurveP256"};
    EXPECT_EQ(handshake(c, client()).group, "X25519");
}

TEST_F(ServerContext, ClientAuthModes) {
    enum class Sends { nothing, stranger, client };
    struct Case {
        ClientAuth mode;
        Sends sends;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {ClientAuth::no_client_cert, Sends::nothing, true},
        {ClientAuth::no_client_cert, Sends::stranger, true},
        {ClientAuth::request_client_cert, Sends::nothing, true},
        {ClientAuth::request_client_cert, Sends::stranger, true},
        {ClientAuth::request_client_cert, Sends::client, true},
        {ClientAuth::require_any_client_cert, Sends::nothing, false},
        {ClientAuth::require_any_client_cert, Sends::stranger, true},
        {ClientAuth::require_any_client_cert, Sends::client, true},
        {ClientAuth::verify_client_cert_if_given, Sends::nothing, true},
        {ClientAuth::verify_client_cert_if_given, Sends::stranger, false},
        {ClientAuth::verify_client_cert_if_given, Sends::client, true},
        {ClientAuth::require_and_verify_client_cert, Sends::nothing, false},
        {ClientAuth::require_and_verify_client_cert, Sends::stranger, false},
        {ClientAuth::require_and_verify_client_cert, Sends::client, true},
    };
    for (const Case& c : cases) {
        TlsServerConfig server = config();
        server.client_auth_type = c.mode;
        if (c.mode != ClientAuth::no_client_cert) server.client_ca_file = pki().ca.ca_cert();
        for (TlsVersion version : {TlsVersion::tls12, TlsVersion::tls13}) {
            server.max_version = version;
            TlsClient setup = client();
            if (c.sends == Sends::stranger) setup.certificate = pki().stranger;
            if (c.sends == Sends::client) setup.certificate = pki().client;
            TlsOutcome outcome = handshake(server, setup);
            EXPECT_EQ(outcome.server_ok, c.admitted)
                << "mode " << static_cast<int>(c.mode) << ", sends " << static_cast<int>(c.sends)
                << ", TLS 1." << (version == TlsVersion::tls12 ? 2 : 3) << ": "
                << outcome.server_error;
            if (c.mode != ClientAuth::no_client_cert && outcome.server_ok) {
                EXPECT_EQ(outcome.authorities_sent, std::vector<std::string>{"/CN=ca"});
            }
        }
    }
}

TEST_F(ServerContext, AllowedSansMatchEveryKindOfNameExactly) {
    struct Case {
        std::string allowed;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"client.example", true},
        {"ops@example.org", true},
        {"10.1.2.3", true},
        {"2001:db8::7", true},
        {"spiffe://plumo/scraper", true},
        {"CLIENT.EXAMPLE", false},
        {"client.example.", false},
        {"10.1.2.4", false},
        {"2001:0db8:0:0:0:0:0:7", false},
        {"client", false},  // the subject's common name is no alternative name
    };
    for (const Case& c : cases) {
        TlsServerConfig server = config();
        server.client_auth_type = ClientAuth::require_and_verify_client_cert;
        server.client_ca_file = pki().ca.ca_cert();
        server.client_allowed_sans = {"someone.else", c.allowed};
        TlsClient setup = client();
        setup.certificate = pki().client;
        TlsOutcome outcome = handshake(server, setup);
        EXPECT_EQ(outcome.server_ok, c.admitted) << c.allowed << ": " << outcome.server_error;
    }
    // Without verification, the names are still checked, on any certificate.
    TlsServerConfig any = config();
    any.client_auth_type = ClientAuth::require_any_client_cert;
    any.client_allowed_sans = {"client.example"};
    TlsClient setup = client();
    setup.certificate = pki().stranger;
    EXPECT_TRUE(handshake(any, setup).server_ok);
    any.client_allowed_sans = {"10.1.2.3"};
    EXPECT_FALSE(handshake(any, setup).server_ok);
}

// Given names must be shown: a client that sends no certificate is refused whenever one is
// asked for, and an empty list admits no certificate at all.
TEST_F(ServerContext, GivenSansRequireACertificateAndAnEmptyListAdmitsNone) {
    struct Case {
        ClientAuth mode;
        std::vector<std::string> sans;
        bool with_certificate;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {ClientAuth::request_client_cert, {"client.example"}, false, false},
        {ClientAuth::request_client_cert, {"client.example"}, true, true},
        {ClientAuth::verify_client_cert_if_given, {"client.example"}, false, false},
        {ClientAuth::verify_client_cert_if_given, {"client.example"}, true, true},
        {ClientAuth::require_and_verify_client_cert, {}, true, false},
        {ClientAuth::require_any_client_cert, {}, true, false},
        // No certificate asked for: the names have no effect.
        {ClientAuth::no_client_cert, {}, false, true},
    };
    for (const Case& c : cases) {
        TlsServerConfig server = config();
        server.client_auth_type = c.mode;
        if (verifies_client_certificate(c.mode)) server.client_ca_file = pki().ca.ca_cert();
        server.client_allowed_sans = c.sans;
        TlsClient setup = client();
        if (c.with_certificate) setup.certificate = pki().client;
        TlsOutcome outcome = handshake(server, setup);
        EXPECT_EQ(outcome.server_ok, c.admitted)
            << "mode " << static_cast<int>(c.mode) << ", " << c.sans.size() << " names, "
            << (c.with_certificate ? "a" : "no") << " certificate: " << outcome.server_error;
    }
}

// A verifying mode without an authority of the file's own verifies against the system's, which
// know nothing of a private CA, and names none to the client.
TEST_F(ServerContext, VerifyingWithoutAuthoritiesOfItsOwnUsesTheSystemStore) {
    for (ClientAuth mode :
         {ClientAuth::verify_client_cert_if_given, ClientAuth::require_and_verify_client_cert}) {
        TlsServerConfig server = config();
        server.client_auth_type = mode;
        ASSERT_TRUE(server.verifies_against_system_store());
        TlsClient setup = client();
        setup.certificate = pki().client;
        TlsOutcome outcome = handshake(server, setup);
        EXPECT_FALSE(outcome.server_ok);
        EXPECT_NE(outcome.server_error.find("certificate verify failed"), std::string::npos)
            << outcome.server_error;
        EXPECT_TRUE(outcome.authorities_sent.empty());
        setup.certificate.reset();
        EXPECT_EQ(handshake(server, setup).server_ok,
                  mode == ClientAuth::verify_client_cert_if_given);
    }
}

// cert, key and client_ca given as PEM text in the file serve as their files do.
TEST_F(ServerContext, InlinePemServesAsItsFiles) {
    TlsServerConfig server;
    server.cert = testing::read_file(pki().server.cert);
    server.key = testing::read_file(pki().server.key);
    server.client_auth_type = ClientAuth::require_and_verify_client_cert;
    server.client_ca = testing::read_file(pki().ca.ca_cert());
    TlsClient setup = client();
    setup.certificate = pki().client;
    TlsOutcome outcome = handshake(server, setup);
    EXPECT_TRUE(outcome.server_ok) << outcome.server_error;
    EXPECT_TRUE(outcome.client_ok) << outcome.client_error;
    EXPECT_EQ(outcome.authorities_sent, std::vector<std::string>{"/CN=ca"});
    setup.certificate = pki().stranger;
    EXPECT_FALSE(handshake(server, setup).server_ok);
    // A file and the text both given: the file is read.
    server.cert_file = pki().server.cert;
    server.cert = "not PEM at all";
    setup.certificate = pki().client;
    EXPECT_TRUE(handshake(server, setup).server_ok);
}

TEST(IpText, WritesAddressesAsTheFormatCompares) {
    auto text = [](std::vector<unsigned char> bytes) { return ip_text(bytes).value_or("(none)"); };
    EXPECT_EQ(text({10, 1, 2, 3}), "10.1.2.3");
    EXPECT_EQ(text({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}), "192.0.2.1");
    EXPECT_EQ(text({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}), "2001:db8::7");
    EXPECT_EQ(text(std::vector<unsigned char>(16, 0)), "::");
    EXPECT_EQ(text({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::1");
    EXPECT_EQ(text({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), "::102:304");
    // A lone zero group stays; of two equal runs the first is shortened.
    EXPECT_EQ(text({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}),
              "2001:db8:0:1:1:1:1:1");
    EXPECT_EQ(text({0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0xab, 0xcd}), "1::1:0:0:1:abcd");
    EXPECT_EQ(text({1, 2, 3}), "(none)");
}

TEST_F(ServerContext, RefusalsNameTheKeyWhereItStandsAndOpenSslsReason) {
    const Pki& p = pki();
    std::string garbage = (p.dir.path() / "garbage.pem").string();
    testing::write_file(garbage, "not a certificate\n");
    std::string encrypted = (p.dir.path() / "encrypted.key").string();
    auto made = testing::run_process({"openssl", "pkey", "-in", p.server.key.string(), "-aes128",
                                      "-passout", "pass:secret", "-out", encrypted});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    std::string absent = (p.dir.path() / "absent.pem").string();

    struct Case {
        std::string what;
        TlsServerConfig config;
        std::string error;  // a part of it
    };
    std::vector<Case> cases;
    auto with = [&](std::string what, auto change, std::string error) {
        TlsServerConfig c = config();
        change(c);
        cases.push_back({std::move(what), c, std::move(error)});
    };
    with(
        "no certificate file", [&](TlsServerConfig& c) { c.cert_file = absent; },
        "tls_server_config.cert_file: No such file or directory");
    with(
        "not a certificate",
        [&](TlsServerConfig& c) {
            c.cert_file = garbage;
            c.positions["cert_file"] = {2, 14};
        },
        "tls_server_config.cert_file (line 2, column 14): no start line");
    with(
        "an inline certificate that is not one",
        [&](TlsServerConfig& c) {
            c.cert_file.clear();
            c.cert = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
        },
        "tls_server_config.cert: ");
    with(
        "another certificate's key",
        [&](TlsServerConfig& c) {
            c.key_file = p.client.key;
            c.positions["cert_file"] = {2, 14};
            c.positions["key_file"] = {3, 13};
        },
        "tls_server_config.key_file (line 3, column 13): does not match the certificate of "
        "tls_server_config.cert_file (line 2, column 14)");
    with(
        "a key of another type than the certificate's",
        [&](TlsServerConfig& c) { c.key_file = p.rsa.key; },
        "tls_server_config.key_file: does not match the certificate of "
        "tls_server_config.cert_file");
    with(
        "a key behind a passphrase", [&](TlsServerConfig& c) { c.key_file = encrypted; },
        "tls_server_config.key_file: the key is protected by a passphrase");
    with(
        "an inline key behind a passphrase",
        [&](TlsServerConfig& c) {
            c.key_file.clear();
            c.key = testing::read_file(encrypted);
        },
        "tls_server_config.key: the key is protected by a passphrase");
    with(
        "no client authority file",
        [&](TlsServerConfig& c) {
            c.client_auth_type = ClientAuth::require_and_verify_client_cert;
            c.client_ca_file = absent;
        },
        "tls_server_config.client_ca_file: No such file or directory");
    with(
        "not a client authority",
        [&](TlsServerConfig& c) {
            c.client_auth_type = ClientAuth::verify_client_cert_if_given;
            c.client_ca_file = garbage;
        },
        "tls_server_config.client_ca_file: no certificate found");
    with(
        "an inline client authority without a certificate",
        [&](TlsServerConfig& c) {
            c.client_auth_type = ClientAuth::verify_client_cert_if_given;
            c.client_ca = "just text\n";
        },
        "tls_server_config.client_ca: no certificate found");
    for (const Case& c : cases) {
        auto context = build_server_context(c.config, true);
        if (context) {
            ADD_FAILURE() << c.what << ": built";
            continue;
        }
        EXPECT_NE(context.error().find(c.error), std::string::npos)
            << c.what << ": " << context.error();
        // Neither a path nor a text of the file: the key and where it stands say enough.
        EXPECT_EQ(context.error().find(p.dir.path().string()), std::string::npos)
            << context.error();
    }
}

// A connection's SSL keeps its context alive after the context was replaced and every
// shared_ptr to it is gone; what its callbacks read must live as long.
TEST_F(ServerContext, AConnectionOutlivesTheReplacedContext) {
    TlsServerConfig c = config();
    c.client_auth_type = ClientAuth::require_and_verify_client_cert;
    c.client_ca_file = pki().ca.ca_cert();
    c.client_allowed_sans = {"client.example"};
    auto context = build(c);
    ASSERT_TRUE(context);
    SSL_CTX* kept = context->native_handle();
    SSL_CTX_up_ref(kept);  // as an SSL made from it would
    context.reset();
    TlsClient setup = client();
    setup.alpn = {"h2"};
    setup.certificate = pki().client;
    TlsOutcome outcome = testing::tls_handshake(kept, setup);
    EXPECT_TRUE(outcome.server_ok) << outcome.server_error;
    EXPECT_EQ(outcome.protocol, "h2");
    SSL_CTX_free(kept);
}

}  // namespace
}  // namespace plumo::http::tls
