// The endpoint with a web configuration file, through real clients: curl over HTTPS with
// HTTP/1.1 and HTTP/2 (ALPN), openssl s_client for what curl will not do, basic auth, client
// certificates, certificates replaced on disk and the file edited while the service runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypt_hash.hpp"
#include "exporter_process.hpp"
#include "http_client.hpp"
#include "support.hpp"
#include "tls_connection.hpp"
#include "tls_pki.hpp"
#include "util/text.hpp"
#include "watched_files.hpp"

namespace plumo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string USER = "prometheus";
const std::string PASSWORD = "sc:rape/s3cret";

std::string bcrypt(const std::string& password) {
    return crypt_hash("$2b$", password);
}

std::vector<std::string> with_ca(const TlsPki& pki, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--cacert", pki.ca_cert().string()});
    return args;
}

std::vector<std::string> with_user(const TlsPki& pki, const std::string& password = PASSWORD) {
    return with_ca(pki, {"-u", USER + ":" + password});
}

// The first certificate the server at `port` presents, as "subject=CN = ..."; empty when no
// handshake completes with these s_client arguments.
std::string presented_subject(uint16_t port, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessResult shown = run_process(args, {}, 10s);
    if (shown.exit_status != 0) return {};
    size_t at = shown.out.find("subject=");
    if (at == std::string::npos) return {};
    return shown.out.substr(at, shown.out.find('\n', at) - at);
}

// One exporter on loopback with its own deploy tree and the web configuration `config`.
struct TlsExporter {
    TlsExporter(const std::string& config, const std::vector<std::string>& allow = {"127.0.0.1"})
        : port(free_port()) {
        write_file(tree.root() / "web.yml", config);
        std::vector<std::string> args = exporter_args("127.0.0.1:" + std::to_string(port), allow);
        args.insert(args.end(), {"--web_config_file", (tree.root() / "web.yml").string()});
        process = std::make_unique<Exporter>(tree, args);
        EXPECT_TRUE(wait_for_port(port, 10s)) << tree.output();
    }

    DeployTree tree;
    uint16_t port;
    std::unique_ptr<Exporter> process;
};

class TlsEndpoint : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        pki_ = std::make_unique<TlsPki>(dir_->path(), "ca");
        server_ = pki_->issue("server");
        scraper_ = pki_->issue("scraper", {"DNS:scraper.example"});
        stranger_ = pki_->issue("stranger", {"DNS:stranger.example"});
        other_pki_ = std::make_unique<TlsPki>(dir_->path(), "other-ca");
        impostor_ = other_pki_->issue("impostor", {"DNS:scraper.example"});
    }
    static void TearDownTestSuite() {
        other_pki_.reset();
        pki_.reset();
        dir_.reset();
    }

    static std::string tls_config(const std::string& extra = {}) {
        return "tls_server_config:\n  cert_file: " + server_.cert.string() +
               "\n  key_file: " + server_.key.string() + "\n" + extra;
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::unique_ptr<TlsPki> pki_;
    static inline std::unique_ptr<TlsPki> other_pki_;
    static inline TlsPki::Leaf server_, scraper_, stranger_, impostor_;
};

TEST_F(TlsEndpoint, BasicAuthOverBothProtocolsAfterTheAllowList) {
    TlsExporter exporter(tls_config("basic_auth_users:\n  " + USER + ": " + bcrypt(PASSWORD) +
                                    "\nhttp_server_config:\n  headers:\n"
                                    "    X-Frame-Options: deny\n"));
    const std::string root_page = read_file(exporter.tree.page("root.html"));
    for (Proto proto : {Proto::https1, Proto::h2}) {
        SCOPED_TRACE(name(proto));
        Reply metrics = fetch(exporter.port, "/metrics", proto, "GET", with_user(*pki_));
        ASSERT_EQ(metrics.curl_status, 0);
        EXPECT_EQ(metrics.status, 200);
        EXPECT_EQ(metrics.version, proto == Proto::h2 ? "HTTP/2" : "HTTP/1.1");
        EXPECT_NE(metrics.body.find("\nprocess_cpu_seconds_total"), std::string::npos);
        EXPECT_EQ(metrics.headers["x-frame-options"], "deny");
        EXPECT_EQ(fetch(exporter.port, "/", proto, "GET", with_user(*pki_)).body, root_page);

        for (const auto& refused :
             {with_ca(*pki_), with_user(*pki_, "wrong"), with_user(*pki_, PASSWORD + "x")}) {
            Reply answer = fetch(exporter.port, "/metrics", proto, "GET", refused);
            EXPECT_EQ(answer.status, 401);
            EXPECT_EQ(answer.headers["www-authenticate"], "Basic");
            EXPECT_EQ(answer.body.find("process_"), std::string::npos);
        }
        // An address off the allow-list gets its 403 over TLS, credentials or not.
        auto from_elsewhere = with_user(*pki_);
        from_elsewhere.insert(from_elsewhere.end(), {"--interface", "127.0.0.2"});
        Reply forbidden = fetch(exporter.port, "/metrics", proto, "GET", from_elsewhere);
        EXPECT_EQ(forbidden.status, 403);
        EXPECT_EQ(forbidden.body, read_file(exporter.tree.page("forbidden.html")));
    }
    // Refusals are counted, never logged one by one.
    Reply page = fetch(exporter.port, "/metrics", Proto::https1, "GET", with_user(*pki_));
    EXPECT_NE(page.body.find("plumo_http_basic_auth_failed_total{HOST="), std::string::npos);
    const std::string log = exporter.tree.log();
    EXPECT_EQ(log.find(" http: "), std::string::npos) << log;
    EXPECT_EQ(log.find(USER), std::string::npos) << log;
    EXPECT_NE(log.find("Listening on https://127.0.0.1:"), std::string::npos) << log;
}

TEST_F(TlsEndpoint, ClearTextGetsNoPageAndOldProtocolVersionsNoHandshake) {
    TlsExporter exporter(tls_config());
    for (Proto proto : {Proto::http1, Proto::h2c}) {
        SCOPED_TRACE(name(proto));
        Reply plain = fetch(exporter.port, "/", proto);
        EXPECT_NE(plain.status, 200);
        EXPECT_EQ(plain.body.find("<html"), std::string::npos) << plain.body;
    }
    EXPECT_EQ(fetch(exporter.port, "/", Proto::http1).body,
              "Client sent an HTTP request to an HTTPS server.\n");
    // TLS 1.2 is the least the endpoint speaks unless the file says otherwise; the client is
    // allowed to go lower for this test.
    const std::vector<std::string> any_cipher = {"-cipher", "DEFAULT:@SECLEVEL=0"};
    auto version = [&](const char* flag) {
        std::vector<std::string> extra = any_cipher;
        extra.push_back(flag);
        return presented_subject(exporter.port, extra);
    };
    EXPECT_EQ(version("-tls1_1"), "");
    EXPECT_EQ(version("-tls1"), "");
    EXPECT_EQ(version("-tls1_2"), "subject=CN = server");
    EXPECT_EQ(version("-tls1_3"), "subject=CN = server");
    // With HTTP/2 off, ALPN never chooses it.
    TlsExporter h1_only(tls_config("http_server_config:\n  http2: false\n"));
    Reply h1 = fetch(h1_only.port, "/", Proto::h2, "GET", with_ca(*pki_));
    EXPECT_EQ(h1.status, 200);
    EXPECT_EQ(h1.version, "HTTP/1.1");
}

// A client the handshake refuses is told so by the server's TLS alert, and its handshake fails
// (curl's 35); a time-out, a refused connection or a reset is not that. Under TLS 1.2, whose
// handshake ends with the server's verdict: under TLS 1.3 the verdict follows the client's
// Finished, and a client that writes its request first may find the connection gone before it
// reads the alert.
void expect_refused_by_the_handshake(uint16_t port, Proto proto, std::vector<std::string> args) {
    args.insert(args.end(), {"--tls-max", "1.2"});
    Reply answer = fetch(port, "/metrics", proto, "GET", args);
    EXPECT_EQ(answer.curl_status, 35) << answer.error;
    EXPECT_NE(answer.error.find(" alert "), std::string::npos) << answer.error;
    EXPECT_EQ(answer.body.find("process_"), std::string::npos);
}

TEST_F(TlsEndpoint, RequiredClientCertificatesMustVerifyAndCarryAnAllowedName) {
    TlsExporter exporter(
        tls_config("  client_auth_type: RequireAndVerifyClientCert\n"
                   "  client_ca_file: " +
                   pki_->ca_cert().string() + "\n  client_allowed_sans: [scraper.example]\n"));
    auto with_cert = [&](const TlsPki::Leaf& leaf) {
        return with_ca(*pki_, {"--cert", leaf.cert.string(), "--key", leaf.key.string()});
    };
    for (Proto proto : {Proto::https1, Proto::h2}) {
        SCOPED_TRACE(name(proto));
        EXPECT_EQ(fetch(exporter.port, "/metrics", proto, "GET", with_cert(scraper_)).status, 200);
        for (const auto& refused : {with_ca(*pki_), with_cert(impostor_), with_cert(stranger_)}) {
            expect_refused_by_the_handshake(exporter.port, proto, refused);
        }
    }
}

TEST_F(TlsEndpoint, ReplacedCertificatesReachNewConnectionsAndBrokenOnesKeepTheLastGood) {
    // The server's files in a directory of this test's, replaced the way a rotation does.
    TempDir files;
    const fs::path cert = files.path() / "tls.crt";
    const fs::path key = files.path() / "tls.key";
    fs::copy_file(server_.cert, cert);
    fs::copy_file(server_.key, key);
    TlsExporter rotated("tls_server_config:\n  cert_file: " + cert.string() +
                        "\n  key_file: " + key.string() + "\n");
    EXPECT_EQ(presented_subject(rotated.port), "subject=CN = server");

    TlsPki::Leaf renewed = pki_->issue("renewed");
    fs::copy_file(renewed.key, key, fs::copy_options::overwrite_existing);
    fs::copy_file(renewed.cert, cert, fs::copy_options::overwrite_existing);
    // Counted from the last write: the watch's next look (within its interval of a second) and
    // the 100 ms a change must hold still; a look between the two writes costs that 100 ms
    // once more. The looks here are handshakes in this process, of a few milliseconds each.
    const auto last_write = std::chrono::steady_clock::now();
    auto presented = [&] { return TlsConnection(rotated.port, {}).peer_subject(); };
    EXPECT_TRUE(eventually([&] { return presented() == "/CN=renewed"; }, 5s, 20ms));
    EXPECT_LT(std::chrono::steady_clock::now() - last_write, 2s);

    // A replacement that does not load: the last good certificate stays, and that is said once.
    write_file(cert, "-----BEGIN CERTIFICATE-----\nnot a certificate\n");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(presented_subject(rotated.port), "subject=CN = renewed");
    Reply page = fetch(rotated.port, "/metrics", Proto::https1, "GET", with_ca(*pki_));
    EXPECT_NE(page.body.find("plumo_tls_reload_failed_total{HOST="), std::string::npos);
    std::string log = rotated.tree.log();
    size_t first = log.find("reload tls certificates failed");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("reload tls certificates failed", first + 1), std::string::npos) << log;
}

// A verifying client auth type without a CA of the file's own verifies against the system's
// authorities, as the format has it: a certificate of a private CA is refused, and the start
// says once, at WARN, what the file asks for.
TEST_F(TlsEndpoint, VerifyingWithoutItsOwnAuthorityUsesTheSystemsAndSaysSoOnce) {
    TlsExporter exporter(tls_config("  client_auth_type: VerifyClientCertIfGiven\n"));
    EXPECT_EQ(fetch(exporter.port, "/metrics", Proto::https1, "GET", with_ca(*pki_)).status, 200);
    expect_refused_by_the_handshake(
        exporter.port, Proto::https1,
        with_ca(*pki_, {"--cert", scraper_.cert.string(), "--key", scraper_.key.string()}));
    std::vector<std::string> warnings;
    for (const std::string& record : log_records(exporter.tree.log())) {
        if (record.starts_with("WARN ")) warnings.push_back(record);
    }
    ASSERT_EQ(warnings.size(), 1u) << exporter.tree.log();
    EXPECT_EQ(warnings[0],
              "WARN http: tls_server_config.client_auth_type (line 4, column 21) is "
              "VerifyClientCertIfGiven without client_ca_file or client_ca: client certificates "
              "are verified against the system's certificate authorities, so a certificate that "
              "any of them issued passes");
}

// An operator revokes a scraper by editing the file: the user taken out is refused on the
// connection it keeps open, the name taken out is refused a new connection, and those added
// are admitted, all within 2 s. An edit that does not load changes nothing and is said once.
TEST_F(TlsEndpoint, EditsOfUsersAndNamesReachConnectionsWithinTwoSeconds) {
    auto config = [&](const std::string& sans, const std::string& users) {
        return tls_config("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " +
                          pki_->ca_cert().string() + "\n  client_allowed_sans: " + sans + "\n") +
               "basic_auth_users:\n" + users;
    };
    const std::string kept = "  " + USER + ": " + bcrypt(PASSWORD) + "\n";
    TlsExporter exporter(
        config("[scraper.example]", kept + "  retired: " + bcrypt("old-pass") + "\n"));
    auto client = [&](const TlsPki::Leaf& leaf) {
        TlsClient setup;
        setup.trusted_ca = pki_->ca_cert();
        setup.certificate = leaf;
        return setup;
    };
    // What a new connection of `leaf` gets for `credentials`; 0 when it is refused.
    auto fresh = [&](const TlsPki::Leaf& leaf, const std::string& credentials) {
        return TlsConnection(exporter.port, client(leaf)).get("/metrics", credentials);
    };
    TlsConnection open(exporter.port, client(scraper_));
    ASSERT_EQ(open.get("/metrics", "retired:old-pass"), 200);
    ASSERT_EQ(fresh(stranger_, USER + ":" + PASSWORD), 0);

    const std::string edited =
        config("[stranger.example]", kept + "  newcomer: " + bcrypt("new-pass") + "\n");
    replace_file(exporter.tree.root() / "web.yml", edited);
    auto edit = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually(
        [&] {
            return open.get("/metrics", "retired:old-pass") == 401 &&
                   open.get("/metrics", "newcomer:new-pass") == 200 &&
                   fresh(scraper_, USER + ":" + PASSWORD) == 0 &&
                   fresh(stranger_, "newcomer:new-pass") == 200;
        },
        10s, 20ms));
    EXPECT_LT(std::chrono::steady_clock::now() - edit, 2s);
    EXPECT_EQ(open.get("/metrics", USER + ":" + PASSWORD), 200);

    // Broken: a hash cut short. The last good configuration stays, said once and counted.
    const std::string hash = bcrypt("another");
    replace_file(exporter.tree.root() / "web.yml",
                 config("[scraper.example]", kept + "  later: " + hash.substr(0, 50) + "\n"));
    auto reload_errors = [&] {
        std::vector<std::string> errors;
        for (const std::string& record : log_records(exporter.tree.log())) {
            if (record.find("reload web configuration file failed") != std::string::npos) {
                errors.push_back(record);
            }
        }
        return errors;
    };
    EXPECT_TRUE(eventually([&] { return !reload_errors().empty(); }, 10s, 100ms));
    std::this_thread::sleep_for(2s);  // two more looks at the same broken file
    EXPECT_EQ(fresh(stranger_, "newcomer:new-pass"), 200);
    EXPECT_EQ(fresh(scraper_, USER + ":" + PASSWORD), 0);
    Reply page = fetch(exporter.port, "/metrics", Proto::https1, "GET",
                       with_ca(*pki_, {"-u", USER + ":" + PASSWORD, "--cert",
                                       stranger_.cert.string(), "--key", stranger_.key.string()}));
    EXPECT_NE(page.body.find("plumo_web_config_reload_failed_total{HOST="), std::string::npos)
        << page.body.substr(0, 200);
    std::vector<std::string> errors = reload_errors();
    ASSERT_EQ(errors.size(), 1u) << exporter.tree.log();
    EXPECT_NE(errors[0].find("basic_auth_users.later (line 9, column 10): is not a bcrypt hash"),
              std::string::npos)
        << errors[0];
    EXPECT_EQ(exporter.tree.log().find(hash.substr(0, 50)), std::string::npos);
}

TEST(TlsEndpointStartUp, AFileThatCannotBeUsedIsAUsageError) {
    TempDir dir;
    TlsPki pki(dir.path());
    TlsPki::Leaf server = pki.issue("server");
    TlsPki::Leaf other = pki.issue("other");
    struct Case {
        std::string config;  // empty: the file is missing
        std::string must_mention;
    };
    const std::vector<Case> cases = {
        {"", "web.yml"},
        {"tls_server_config:\n  cert_file: " + server.cert.string() +
             "\n  key_file: " + server.key.string() + "\n  min_version: TLS9\n",
         "tls_server_config.min_version (line 4, column 16): is not a TLS version"},
        {"tls_server_config:\n  cert_file: " + server.cert.string() +
             "\n  key_file: " + other.key.string() + "\n",
         "tls_server_config.key_file (line 3, column 13): does not match the certificate of "
         "tls_server_config.cert_file (line 2, column 14)"},
        {"basic_auth_users: [\n", "web.yml"},
        {"no_such_key: 1\n", "no_such_key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        DeployTree tree;
        const fs::path config = tree.root() / "web.yml";
        if (!c.config.empty()) write_file(config, c.config);
        std::vector<std::string> args =
            exporter_args("127.0.0.1:" + std::to_string(free_port()), {});
        args.insert(args.end(), {"--web_config_file", config.string()});
        Exporter exporter(tree, args);
        EXPECT_EQ(exporter.wait_exit(10s), 2);
        std::string err = read_file(tree.root() / "output");
        EXPECT_NE(err.find("--web_config_file"), std::string::npos) << err;
        EXPECT_NE(err.find(c.must_mention), std::string::npos) << err;
        EXPECT_EQ(tree.log(), "");
    }
}

// A key file given as the web configuration file by mistake, or a secret pasted into the wrong
// place of one: the start ends with status 2 and a message that names the key and its place,
// and no line of the key, nor any hash, reaches standard error or the log.
TEST(TlsEndpointStartUp, NoSecretOfTheFileReachesStandardErrorOrTheLog) {
    TempDir dir;
    TlsPki pki(dir.path());
    TlsPki::Leaf server = pki.issue("server");
    TlsPki::Leaf rsa = pki.issue("rsa", {"DNS:localhost"}, TlsPki::KeyType::rsa);
    const fs::path encrypted = dir.path() / "encrypted.key";
    ProcessResult made =
        run_process({"openssl", "pkey", "-in", rsa.key.string(), "-aes128", "-traditional",
                     "-passout", "pass:x", "-out", encrypted.string()});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const std::string hash = crypt_hash("$2b$", "hunter2");
    auto indented = [](const std::string& pem) {
        std::string out;
        for (std::string_view line : util::split_lines(pem))
            out += "    " + std::string(line) + "\n";
        return out;
    };
    struct Case {
        std::string what;
        std::string file;
        std::string secret;  // each of its lines must stay unsaid
    };
    const std::vector<Case> cases = {
        {"an EC key", read_file(server.key), read_file(server.key)},
        {"an RSA key", read_file(rsa.key), read_file(rsa.key)},
        {"a key behind a passphrase", read_file(encrypted), read_file(encrypted)},
        {"an htpasswd file", "prometheus:" + hash + "\n", hash},
        {"a hash cut short", "basic_auth_users:\n  prometheus: " + hash.substr(0, 59) + "\n",
         hash.substr(0, 59)},
        {"a hash where the name goes", "basic_auth_users:\n  " + hash + ": prometheus\n", hash},
        {"an inline key of another certificate",
         "tls_server_config:\n  cert_file: " + server.cert.string() + "\n  key: |\n" +
             indented(read_file(rsa.key)),
         read_file(rsa.key)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeployTree tree;
        const fs::path config = tree.root() / "web.yml";
        write_file(config, c.file);
        std::vector<std::string> args =
            exporter_args("127.0.0.1:" + std::to_string(free_port()), {});
        args.insert(args.end(), {"--web_config_file", config.string()});
        Exporter exporter(tree, args);
        EXPECT_EQ(exporter.wait_exit(10s), 2);
        const std::string err = read_file(tree.root() / "output");
        EXPECT_NE(err.find("--web_config_file"), std::string::npos) << err;
        for (std::string_view line : util::split_lines(c.secret)) {
            if (line.size() < 8) continue;
            EXPECT_EQ(err.find(line), std::string::npos) << "said: " << line;
        }
        // Of any hash, not even its salt.
        EXPECT_EQ(err.find(hash.substr(7, 22)), std::string::npos) << err;
        EXPECT_EQ(tree.log(), "");
    }
}

}  // namespace
}  // namespace plumo::testing
