// Files of every shape the web configuration format accepts and refuses
// (tests/fixtures/web_config), each loaded as the service loads it at start, with the verdict
// the format gives: refused ones name the key and where it stands, accepted ones serve with the
// format's meaning.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/endpoint.hpp"
#include "awaiting_deferral.hpp"
#include "basic_header.hpp"
#include "pages_env.hpp"
#include "support.hpp"
#include "tls_handshake.hpp"
#include "tls_pki.hpp"
#include "util/text.hpp"

namespace plumo::api {
namespace {

namespace fs = std::filesystem;
using testing::TlsClient;

const fs::path FIXTURES = fs::path(PLUMO_FIXTURES_DIR) / "web_config";
const util::IpAddr SCRAPER_ADDRESS = *util::parse_ip("127.0.0.1");

// The fixture's text with each line "@NAME@" replaced by the lines of the file NAME in `dir`,
// indented as that line is.
std::string with_pem(const std::string& text, const fs::path& dir) {
    std::string out;
    for (std::string_view line : util::split_lines(text)) {
        size_t indent = line.find_first_not_of(' ');
        std::string_view rest = indent == std::string_view::npos ? "" : line.substr(indent);
        if (rest.size() > 2 && rest.front() == '@' && rest.back() == '@') {
            std::string pem = testing::read_file(dir / rest.substr(1, rest.size() - 2));
            for (std::string_view pem_line : util::split_lines(pem)) {
                out += std::string(indent, ' ') + std::string(pem_line) + "\n";
            }
            continue;
        }
        out += std::string(line) + "\n";
    }
    return out;
}

// The PKI of the table, and the directory that the fixtures are copied to with the files
// they name.
struct Pki {
    testing::TempDir keys;
    testing::TempDir dir;
    testing::TlsPki ca{keys.path(), "ca"};
    testing::TlsPki other{keys.path(), "other"};
    testing::TlsPki::Leaf server = ca.issue("server");
    testing::TlsPki::Leaf client = ca.issue("client", {"DNS:client.example"});
    testing::TlsPki::Leaf scraper = ca.issue("scraper", {"DNS:scraper.example"});
    testing::TlsPki::Leaf stranger = other.issue("stranger", {"DNS:scraper.example"});

    Pki() {
        fs::copy_file(server.cert, dir.path() / "server.crt");
        fs::copy_file(server.key, dir.path() / "server.key");
        fs::copy_file(ca.ca_cert(), dir.path() / "client_ca.pem");
        for (const auto& entry : fs::directory_iterator(FIXTURES)) {
            if (entry.path().extension() != ".yml") continue;
            testing::write_file(dir.path() / entry.path().filename(),
                                with_pem(testing::read_file(entry.path()), dir.path()));
        }
    }
};

// An endpoint loaded from one fixture, and what a test asks of it.
struct Loaded {
    const Pki& pki;
    Endpoint endpoint;
    http::Service connection;

    Loaded(const Pki& p, Endpoint e)
        : pki(p),
          endpoint(std::move(e)),
          connection(endpoint.service_factory(std::make_shared<const handlers::AllowList>(
              handlers::AllowList{SCRAPER_ADDRESS}))(SCRAPER_ADDRESS)) {}

    unsigned status(const std::string& credentials = {}) const {
        return testing::answer_of(
                   connection,
                   {"GET", "/", "", credentials.empty() ? "" : testing::basic(credentials)})
            .status;
    }

    testing::TlsOutcome handshake(TlsClient client) const {
        auto context = endpoint.policy()->tls_context;
        if (!context) return {};
        if (client.trusted_ca.empty()) client.trusted_ca = pki.ca.ca_cert();
        return testing::tls_handshake(context->native_handle(), client);
    }
    bool admits(std::optional<testing::TlsPki::Leaf> certificate) const {
        TlsClient client;
        client.certificate = std::move(certificate);
        return handshake(client).server_ok;
    }
    bool warns(const std::string& part) const {
        for (const std::string& warning : endpoint.warnings()) {
            if (warning.find(part) != std::string::npos) return true;
        }
        return false;
    }
};

struct Shape {
    std::string file;
    // A part of the refusal; empty: the file loads, and `means` shows what it does.
    std::string refusal;
    std::function<void(const Loaded&)> means = {};
};

const std::string SYSTEM_STORE = "verified against the system's certificate authorities";

std::vector<Shape> shapes() {
    return {
        {"accept_empty.yml", "",
         [](const Loaded& l) {
             EXPECT_FALSE(l.endpoint.tls());
             EXPECT_TRUE(l.endpoint.warnings().empty());
             EXPECT_EQ(l.status(), 200u);
         }},
        {"accept_tls.yml", "",
         [](const Loaded& l) {
             EXPECT_TRUE(l.endpoint.tls());
             EXPECT_TRUE(l.admits(std::nullopt));
             EXPECT_TRUE(l.endpoint.warnings().empty());
         }},
        {"accept_require_any.yml", "",
         [](const Loaded& l) {
             EXPECT_FALSE(l.admits(std::nullopt));
             EXPECT_TRUE(l.admits(l.pki.stranger));
         }},
        {"accept_require_any_inline_key.yml", "",
         [](const Loaded& l) {
             EXPECT_FALSE(l.admits(std::nullopt));
             EXPECT_TRUE(l.admits(l.pki.stranger));
         }},
        {"accept_require_and_verify_ca.yml", "",
         [](const Loaded& l) {
             EXPECT_TRUE(l.admits(l.pki.client));
             EXPECT_FALSE(l.admits(l.pki.stranger));
             EXPECT_FALSE(l.admits(std::nullopt));
         }},
        {"accept_require_and_verify_system.yml", "",
         [](const Loaded& l) {
             EXPECT_TRUE(l.warns(SYSTEM_STORE));
             EXPECT_FALSE(l.admits(l.pki.client));  // its CA is none of the system's
             EXPECT_FALSE(l.admits(std::nullopt));
         }},
        {"accept_verify_if_given_system.yml", "",
         [](const Loaded& l) {
             EXPECT_TRUE(l.warns(SYSTEM_STORE));
             EXPECT_TRUE(l.admits(std::nullopt));
             EXPECT_FALSE(l.admits(l.pki.client));
         }},
        {"accept_sans.yml", "",
         [](const Loaded& l) {
             EXPECT_TRUE(l.admits(l.pki.scraper));
             EXPECT_FALSE(l.admits(l.pki.client));
             EXPECT_FALSE(l.admits(l.pki.stranger));  // the right name from the wrong CA
         }},
        {"accept_sans_unmatched.yml", "",
         [](const Loaded& l) {
             EXPECT_FALSE(l.admits(l.pki.scraper));
             EXPECT_FALSE(l.admits(l.pki.client));
         }},
        {"accept_inline.yml", "",
         [](const Loaded& l) {
             EXPECT_TRUE(l.admits(std::nullopt));
             EXPECT_TRUE(l.admits(l.pki.client));
             EXPECT_FALSE(l.admits(l.pki.stranger));
             EXPECT_FALSE(l.warns(SYSTEM_STORE));
         }},
        {"accept_all_ciphers.yml", "",
         [](const Loaded& l) {
             EXPECT_TRUE(l.handshake({.max_version = TLS1_2_VERSION}).server_ok);
         }},
        {"accept_all_curves.yml", "",
         [](const Loaded& l) { EXPECT_EQ(l.handshake({.groups = "P-521"}).group, "secp521r1"); }},
        {"accept_some_ciphers.yml", "",
         [](const Loaded& l) {
             testing::TlsOutcome outcome = l.handshake(
                 {.ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256"});
             EXPECT_EQ(outcome.version, "TLSv1.2");
             EXPECT_EQ(outcome.cipher, "ECDHE-ECDSA-AES128-GCM-SHA256");  // the server's order
             EXPECT_FALSE(l.handshake({.min_version = TLS1_3_VERSION}).server_ok);
         }},
        {"accept_some_ciphers_client_order.yml", "",
         [](const Loaded& l) {
             EXPECT_EQ(l.handshake({.ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:"
                                               "ECDHE-ECDSA-AES256-GCM-SHA384"})
                           .cipher,
                       "ECDHE-ECDSA-AES128-GCM-SHA256");  // the client's order
         }},
        {"accept_one_curve_tls13.yml", "",
         [](const Loaded& l) {
             EXPECT_EQ(l.handshake({}).group, "secp384r1");
             EXPECT_FALSE(l.handshake({.groups = "X25519"}).server_ok);
         }},
        {"accept_no_http2.yml", "",
         [](const Loaded& l) {
             EXPECT_EQ(l.handshake({.alpn = {"h2", "http/1.1"}}).protocol, "http/1.1");
         }},
        {"accept_headers.yml", "",
         [](const Loaded& l) {
             auto headers = l.endpoint.settings(nullptr).headers_now();
             ASSERT_EQ(headers->size(), 5u);
             EXPECT_EQ(headers->at(0).first, "Content-Security-Policy");
         }},
        {"accept_users_tls.yml", "",
         [](const Loaded& l) {
             EXPECT_TRUE(l.endpoint.tls());
             EXPECT_EQ(l.status("alice:alice-pass"), 200u);
             EXPECT_EQ(l.status("alice:wrong"), 401u);
             EXPECT_EQ(l.status(), 401u);
         }},
        {"accept_users_clear_text.yml", "",
         [](const Loaded& l) {
             EXPECT_FALSE(l.endpoint.tls());
             EXPECT_EQ(l.status("alice:alice-pass"), 200u);
             EXPECT_EQ(l.status("bob:guess"), 401u);
         }},
        {"accept_rate_limit_off.yml", "",
         [](const Loaded& l) {
             for (int i = 0; i < 10; ++i) EXPECT_EQ(l.status(), 200u);
         }},
        {"accept_rate_limit_no_burst.yml", "",
         [](const Loaded& l) {
             EXPECT_TRUE(l.warns("every request is answered 429"));
             EXPECT_EQ(l.status(), 429u);
         }},
        {"accept_sample.yml", "",
         [](const Loaded& l) {
             for (int i = 0; i < 3; ++i) EXPECT_EQ(l.status("alice:alice-pass"), 200u);
             EXPECT_EQ(l.status("alice:alice-pass"), 429u);
         }},
        {"refuse_junk.yml",
         "line 1, column 1: the file must be a mapping of keys to values, not a single value"},
        {"refuse_junk_key.yml", "tls_server_config.cert_flie (line 2, column 3): unknown key"},
        {"refuse_cert_file_empty.yml",
         "tls_server_config.cert_file (line 1, column 1): missing: serving TLS needs a "
         "certificate"},
        {"refuse_cert_empty.yml", "tls_server_config.cert_file (line 1, column 1): missing"},
        {"refuse_key_file_empty.yml",
         "tls_server_config.key_file (line 1, column 1): missing: serving TLS needs a key"},
        {"refuse_key_empty.yml", "tls_server_config.key_file (line 1, column 1): missing"},
        {"refuse_nothing_but_a_bad_mode.yml",
         "tls_server_config.client_auth_type (line 4, column 21): is not a client auth type"},
        {"refuse_cert_file_missing.yml",
         "tls_server_config.cert_file (line 2, column 14): No such file or directory"},
        {"refuse_key_file_missing.yml",
         "tls_server_config.key_file (line 3, column 13): No such file or directory"},
        {"refuse_both_files_missing.yml", "tls_server_config.cert_file (line 2, column 14)"},
        {"refuse_ca_without_mode.yml",
         "tls_server_config.client_ca_file (line 4, column 19): is given, but client_auth_type "
         "is NoClientCert"},
        {"refuse_ca_file_missing.yml",
         "tls_server_config.client_ca_file (line 5, column 19): No such file or directory"},
        {"refuse_user_not_bcrypt.yml",
         "basic_auth_users.mallory (line 5, column 12): is not a bcrypt hash"},
        {"refuse_invented_cipher.yml",
         "tls_server_config.cipher_suites (line 5, column 19): item 1 is not a cipher suite"},
        {"refuse_invented_curve.yml",
         "tls_server_config.curve_preferences (line 5, column 23): item 1 is not a curve"},
        {"refuse_wrong_tls_version.yml",
         "tls_server_config.min_version (line 5, column 16): is not a TLS version"},
        {"refuse_no_http2_cipher.yml",
         "tls_server_config.cipher_suites (line 6, column 18): leaves out the suite HTTP/2 "
         "requires of TLS 1.2"},
        {"refuse_header_not_allowed.yml",
         "http_server_config.headers.Cache-Control (line 3, column 5): this header cannot be set"},
        {"refuse_header_frame_options.yml",
         "http_server_config.headers.X-Frame-Options (line 3, column 22): must be deny or "
         "sameorigin"},
        {"refuse_header_content_type_options.yml",
         "http_server_config.headers.X-Content-Type-Options (line 3, column 29): must be "
         "nosniff"},
    };
}

TEST(WebConfigShapes, EachLoadsOrIsRefusedAsTheFormatHasIt) {
    testing::enter_page_tree();
    Pki pki;
    boost::asio::io_context io;  // never run: nothing is reloaded here
    std::set<std::string> covered;
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.file);
        covered.insert(shape.file);
        auto loaded = Endpoint::make(io, (pki.dir.path() / shape.file).string());
        if (!shape.refusal.empty()) {
            if (loaded) {
                ADD_FAILURE() << "loaded";
                continue;
            }
            EXPECT_NE(loaded.error().find(shape.refusal), std::string::npos) << loaded.error();
            // Named by its key and place, never by a path or a value of the file.
            EXPECT_EQ(loaded.error().find(pki.dir.path().string()), std::string::npos)
                << loaded.error();
            continue;
        }
        if (!loaded) {
            ADD_FAILURE() << "refused: " << loaded.error();
            continue;
        }
        shape.means(Loaded(pki, std::move(loaded).value()));
    }
    for (const auto& entry : fs::directory_iterator(FIXTURES)) {
        if (entry.path().extension() == ".yml") {
            EXPECT_TRUE(covered.count(entry.path().filename().string()))
                << entry.path().filename() << " is in no row of the table";
        }
    }
}

}  // namespace
}  // namespace plumo::api
