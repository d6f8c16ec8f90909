// The web configuration file edited under a live endpoint, watched every 20 ms: what each kind
// of edit reaches (a connection already open, new connections), and what a broken edit does.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/endpoint.hpp"
#include "awaiting_deferral.hpp"
#include "basic_header.hpp"
#include "crypt_hash.hpp"
#include "logging.hpp"
#include "pages_env.hpp"
#include "registry_reading.hpp"
#include "support.hpp"
#include "tls_handshake.hpp"
#include "tls_pki.hpp"
#include "watched_files.hpp"

namespace plumo::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::replace_file;

const util::IpAddr CLIENT = *util::parse_ip("127.0.0.1");

// The log of this process, opened once.
const fs::path& log_file() {
    static testing::TempDir dir;
    static const fs::path path = dir.path() / "exporter.log";
    static const bool opened = !logging::setup_logging_at(path.string());
    EXPECT_TRUE(opened);
    return path;
}

std::vector<std::string> records_with(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& record : testing::log_records(testing::read_file(log_file()))) {
        if (record.find(text) != std::string::npos) found.push_back(record);
    }
    return found;
}

double counted(const char* family) {
    return testing::failures(family, {}).value_or(0);
}

class EndpointReload : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::enter_page_tree();
        log_file();
    }

    void start(const std::string& yaml) {
        replace_file(file, yaml);
        auto made = Endpoint::make(thread.io, file.string(), {20ms, 10ms});
        ASSERT_TRUE(made.ok()) << made.error();
        endpoint.emplace(std::move(made).value());
        allow = std::make_shared<const handlers::AllowList>(handlers::AllowList{CLIENT});
    }

    // A request on `connection` as `user:password`; its status.
    static unsigned ask(const http::Service& connection, const std::string& credentials) {
        return testing::answer_of(connection, {"GET", "/", "", testing::basic(credentials)}).status;
    }

    testing::TempDir dir;
    fs::path file = dir.path() / "web.yml";
    testing::IoThread thread;
    std::optional<Endpoint> endpoint;
    std::shared_ptr<const handlers::AllowList> allow;
};

std::string users(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string yaml = "basic_auth_users:\n";
    for (const auto& [user, password] : pairs) {
        yaml += "  " + user + ": " + testing::crypt_hash("$2b$", password) + "\n";
    }
    return yaml;
}

// A revoked user is refused at once on a connection that stays open (its pair was remembered
// by the BasicAuth that went with the old users), an added one is admitted there, and a user
// in both keeps working.
TEST_F(EndpointReload, UsersAreReplacedWholeAndReachAConnectionAlreadyOpen) {
    start(users({{"alice", "a-pass"}, {"carol", "c-pass"}}));
    http::Service connection = endpoint->service_factory(allow)(CLIENT);
    ASSERT_EQ(ask(connection, "alice:a-pass"), 200u);
    ASSERT_EQ(ask(connection, "bob:b-pass"), 401u);
    auto before = endpoint->policy()->basic_auth;

    const std::string edited = users({{"carol", "c-pass"}, {"bob", "b-pass"}});
    replace_file(file, edited);
    EXPECT_TRUE(testing::eventually([&] { return ask(connection, "alice:a-pass") == 401u; }, 5s));
    EXPECT_EQ(ask(connection, "bob:b-pass"), 200u);
    EXPECT_EQ(ask(connection, "carol:c-pass"), 200u);
    EXPECT_NE(endpoint->policy()->basic_auth, before);

    // An edit that leaves the users as they were keeps their BasicAuth and what it remembers.
    auto policy = endpoint->policy();
    replace_file(file, edited + "rate_limit: {burst: 1}\n");
    EXPECT_TRUE(testing::eventually([&] { return endpoint->policy() != policy; }, 5s));
    EXPECT_EQ(endpoint->policy()->basic_auth, policy->basic_auth);

    // No users left: nothing is asked.
    replace_file(file, "http_server_config: {http2: true}\n");
    EXPECT_TRUE(testing::eventually([&] { return ask(connection, "") == 200u; }, 5s));
}

TEST_F(EndpointReload, ABrokenEditKeepsTheLastGoodConfigurationAndIsLoggedOnceAndCounted) {
    const std::string good = users({{"alice", "a-pass"}});
    start(good);
    http::Service connection = endpoint->service_factory(allow)(CLIENT);
    const double failures_before = counted("plumo_web_config_reload_failed_total");
    const std::string hash = testing::crypt_hash("$2b$", "b-pass");
    replace_file(file, good + "  bob: " + hash + "x\n");
    EXPECT_TRUE(testing::eventually(
        [&] { return counted("plumo_web_config_reload_failed_total") == failures_before + 1; },
        5s));
    std::this_thread::sleep_for(200ms);  // ten more checks of the same broken file
    EXPECT_EQ(counted("plumo_web_config_reload_failed_total"), failures_before + 1);
    EXPECT_EQ(ask(connection, "alice:a-pass"), 200u);
    EXPECT_EQ(ask(connection, "bob:b-pass"), 401u);
    std::vector<std::string> errors = records_with("reload web configuration file failed");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "ERROR http: reload web configuration file failed, keeping the last good "
              "configuration, error: basic_auth_users.bob (line 3, column 8): is not a bcrypt "
              "hash: $2a$, $2b$ or $2y$, a cost from 04 to 31, \"$\" and 53 characters of salt "
              "and hash, as `htpasswd -nBC 10 \"\" | tr -d ':\\n'` writes it");
    EXPECT_EQ(testing::read_file(log_file()).find(hash.substr(7, 20)), std::string::npos);

    // A file that no longer reads at all is another broken state: reported once more.
    replace_file(file, "basic_auth_users: [\n");
    EXPECT_TRUE(testing::eventually(
        [&] { return counted("plumo_web_config_reload_failed_total") == failures_before + 2; },
        5s));
    EXPECT_EQ(ask(connection, "alice:a-pass"), 200u);

    // Mended: in force at once.
    replace_file(file, good + "  bob: " + hash + "\n");
    EXPECT_TRUE(testing::eventually([&] { return ask(connection, "bob:b-pass") == 200u; }, 5s));
    EXPECT_EQ(records_with("reload web configuration file failed").size(), 2u);
}

TEST_F(EndpointReload, HeadersHttp2AndTheRateLimitFollowTheFile) {
    start("http_server_config:\n  headers: {X-Frame-Options: deny}\n");
    http::ServerSettings settings = endpoint->settings(allow);
    ASSERT_TRUE(settings.headers_now && settings.connection.http2_now);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(*settings.headers_now(), (Headers{{"X-Frame-Options", "deny"}}));
    EXPECT_TRUE(settings.connection.http2_now());
    http::Service connection = endpoint->service_factory(allow)(CLIENT);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(connection, ""), 200u);

    replace_file(file,
                 "http_server_config:\n  http2: false\n  headers: {X-Frame-Options: sameorigin}\n"
                 "rate_limit: {interval: 1h, burst: 2}\n");
    EXPECT_TRUE(testing::eventually([&] { return !settings.connection.http2_now(); }, 5s));
    EXPECT_EQ(*settings.headers_now(), (Headers{{"X-Frame-Options", "sameorigin"}}));
    EXPECT_EQ(ask(connection, ""), 200u);
    EXPECT_EQ(ask(connection, ""), 200u);
    EXPECT_EQ(ask(connection, ""), 429u);

    // The same limit after an edit of something else: the same bucket, still empty.
    replace_file(file,
                 "http_server_config:\n  http2: false\n  headers: {X-Frame-Options: deny}\n"
                 "rate_limit: {interval: 1h, burst: 2}\n");
    EXPECT_TRUE(
        testing::eventually([&] { return settings.headers_now()->at(0).second == "deny"; }, 5s));
    EXPECT_EQ(ask(connection, ""), 429u);
    // Another limit is another bucket; none is no limit.
    replace_file(file, "rate_limit: {interval: 1h, burst: 1}\n");
    EXPECT_TRUE(testing::eventually([&] { return ask(connection, "") == 200u; }, 5s));
    EXPECT_EQ(ask(connection, ""), 429u);
    replace_file(file, "rate_limit: {interval: 0, burst: 1}\n");
    EXPECT_TRUE(testing::eventually([&] { return ask(connection, "") == 200u; }, 5s));
}

// Under TLS every new connection takes the context in force: client names and certificates
// follow the file, and a connection keeps the context it began with.
class EndpointReloadTls : public EndpointReload {
  protected:
    static void SetUpTestSuite() {
        pki_dir_ = std::make_unique<testing::TempDir>();
        ca_ = std::make_unique<testing::TlsPki>(pki_dir_->path(), "ca");
        server_ = ca_->issue("server");
        renewed_ = ca_->issue("renewed");
        scraper_ = ca_->issue("scraper", {"DNS:scraper.example"});
        other_ = ca_->issue("other", {"DNS:other.example"});
    }
    static void TearDownTestSuite() {
        ca_.reset();
        pki_dir_.reset();
    }

    void SetUp() override {
        EndpointReload::SetUp();
        fs::copy_file(server_.cert, cert);
        fs::copy_file(server_.key, key);
    }

    std::string tls(const std::string& sans) const {
        return "tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n"
               "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " +
               ca_->ca_cert().string() + "\n  client_allowed_sans: " + sans + "\n";
    }

    // Whether a new connection of `leaf` is admitted, and the name of the server it met.
    std::pair<bool, std::string> connect(const testing::TlsPki::Leaf& leaf) {
        auto context = endpoint->settings(allow).connection.tls_context();
        return handshake(context->native_handle(), leaf);
    }
    static std::pair<bool, std::string> handshake(SSL_CTX* context,
                                                  const testing::TlsPki::Leaf& leaf) {
        testing::TlsClient client;
        client.trusted_ca = ca_->ca_cert();
        client.certificate = leaf;
        testing::TlsOutcome outcome = testing::tls_handshake(context, client);
        char subject[256] = {};
        X509_NAME_oneline(X509_get_subject_name(SSL_CTX_get0_certificate(context)), subject,
                          sizeof subject);
        return {outcome.server_ok, subject};
    }

    fs::path cert = dir.path() / "tls.crt";
    fs::path key = dir.path() / "tls.key";
    static inline std::unique_ptr<testing::TempDir> pki_dir_;
    static inline std::unique_ptr<testing::TlsPki> ca_;
    static inline testing::TlsPki::Leaf server_, renewed_, scraper_, other_;
};

TEST_F(EndpointReloadTls, ClientNamesReachNewConnections) {
    start(tls("[scraper.example]"));
    EXPECT_TRUE(connect(scraper_).first);
    EXPECT_FALSE(connect(other_).first);
    auto open_before = endpoint->settings(allow).connection.tls_context();

    replace_file(file, tls("[other.example]"));
    EXPECT_TRUE(testing::eventually([&] { return connect(other_).first; }, 5s));
    EXPECT_FALSE(connect(scraper_).first);
    // The context a connection began with is its own.
    EXPECT_TRUE(handshake(open_before->native_handle(), scraper_).first);
    // An empty list admits no certificate.
    replace_file(file, tls("[]"));
    EXPECT_TRUE(testing::eventually([&] { return !connect(other_).first; }, 5s));
}

TEST_F(EndpointReloadTls, CertificatesFollowTheirFilesAndABrokenOneIsReportedOnce) {
    start(tls("[scraper.example]"));
    const double before = counted("plumo_tls_reload_failed_total");
    replace_file(cert, testing::read_file(renewed_.cert));
    replace_file(key, testing::read_file(renewed_.key));
    EXPECT_TRUE(testing::eventually([&] { return connect(scraper_).second == "/CN=renewed"; }, 5s));

    replace_file(cert, "-----BEGIN CERTIFICATE-----\nnot a certificate\n");
    EXPECT_TRUE(testing::eventually(
        [&] { return counted("plumo_tls_reload_failed_total") == before + 1; }, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(counted("plumo_tls_reload_failed_total"), before + 1);
    EXPECT_EQ(connect(scraper_), std::pair(true, std::string("/CN=renewed")));
    std::vector<std::string> errors = records_with("reload tls certificates failed");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "ERROR http: reload tls certificates failed, keeping the last good ones, error: "
              "tls_server_config.cert_file (line 2, column 14): bad end line");
}

// A listener cannot change between clear text and TLS while it serves.
TEST_F(EndpointReloadTls, TurningTlsOnOrOffTakesARestart) {
    const double before = counted("plumo_web_config_reload_failed_total");
    start(tls("[scraper.example]"));
    replace_file(file, users({{"alice", "a-pass"}}));
    EXPECT_TRUE(testing::eventually(
        [&] { return counted("plumo_web_config_reload_failed_total") == before + 1; }, 5s));
    EXPECT_TRUE(endpoint->policy()->config.basic_auth_users.empty());
    EXPECT_TRUE(connect(scraper_).first);
    std::vector<std::string> errors = records_with("reload web configuration file failed");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("error: tls_server_config: the listener serves TLS, and turning TLS "
                             "on or off takes a restart of the service"),
              std::string::npos)
        << errors[0];
}

}  // namespace
}  // namespace plumo::api
