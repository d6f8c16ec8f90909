#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/tls/certificate_watch.hpp"
#include "support.hpp"
#include "tls_pki.hpp"

namespace plumo::http::tls {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string subject_of(X509_NAME* name) {
    char text[256] = {};
    X509_NAME_oneline(name, text, sizeof text);
    return text;
}

// The subject of the certificate a context serves.
std::string served(const std::shared_ptr<boost::asio::ssl::context>& context) {
    if (!context) return "(none)";
    return subject_of(X509_get_subject_name(SSL_CTX_get0_certificate(context->native_handle())));
}

// Copied in place the way rotation tools do it: written aside, then renamed over.
void install(const fs::path& from, const fs::path& to) {
    fs::path aside = to.string() + ".new";
    fs::copy_file(from, aside, fs::copy_options::overwrite_existing);
    fs::rename(aside, to);
}

// An io_context run by a thread of its own until the end of the scope.
struct IoThread {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
    std::thread runner{[this] { io.run(); }};

    ~IoThread() {
        work.reset();
        io.stop();
        runner.join();
    }
};

class CertificateWatchTest : public ::testing::Test {
  protected:
    testing::TempDir dir;
    testing::TlsPki ca{dir.path(), "ca"};
    testing::TlsPki::Leaf first = ca.issue("first");
    testing::TlsPki::Leaf renewed = ca.issue("renewed");
    fs::path cert = dir.path() / "live.pem";
    fs::path key = dir.path() / "live.key";

    // What the reports said, in order.
    std::mutex mutex;
    std::vector<std::string> reports;

    void SetUp() override {
        install(first.cert, cert);
        install(first.key, key);
    }

    TlsServerConfig config() const {
        TlsServerConfig c;
        c.cert_file = cert;
        c.key_file = key;
        return c;
    }

    CertificateWatch::FailureReport recorder() {
        return [this](const std::string& reason) {
            std::lock_guard lock(mutex);
            reports.push_back(reason);
        };
    }

    size_t report_count() {
        std::lock_guard lock(mutex);
        return reports.size();
    }

    // A watch whose timer never fires: the test looks at the files with check_now().
    CertificateWatch manual(boost::asio::io_context& io, TlsServerConfig c) {
        auto watch = CertificateWatch::start(io, std::move(c), true, recorder(), 1h);
        EXPECT_TRUE(watch.ok()) << watch.error();
        return std::move(watch).value();
    }
};

TEST_F(CertificateWatchTest, AReplacedCertificateReachesNewConnectionsWithinTwoSeconds) {
    IoThread thread;
    auto watch = CertificateWatch::start(thread.io, config(), true, recorder());
    ASSERT_TRUE(watch.ok()) << watch.error();
    EXPECT_EQ(served(watch->current()), "/CN=first");
    install(renewed.cert, cert);
    install(renewed.key, key);
    EXPECT_TRUE(testing::eventually([&] { return served(watch->current()) == "/CN=renewed"; }, 2s));
    EXPECT_EQ(report_count(), 0u);
}

TEST_F(CertificateWatchTest, ABrokenReplacementKeepsTheLastGoodContextAndIsReportedOnce) {
    boost::asio::io_context io;
    CertificateWatch watch = manual(io, config());
    testing::write_file(cert, "not a certificate\n");
    watch.check_now();  // perhaps a rotation under way: not yet
    EXPECT_EQ(report_count(), 0u);
    EXPECT_EQ(served(watch.current()), "/CN=first");
    watch.check_now();  // the same files, still broken
    watch.check_now();
    watch.check_now();
    ASSERT_EQ(report_count(), 1u);
    EXPECT_NE(reports[0].find("tls_server_config.cert_file " + cert.string() + ": no start line"),
              std::string::npos)
        << reports[0];
    EXPECT_EQ(served(watch.current()), "/CN=first");

    install(renewed.cert, cert);
    install(renewed.key, key);
    watch.check_now();
    EXPECT_EQ(served(watch.current()), "/CN=renewed");

    // Another broken state is another report, once.
    install(first.key, key);
    watch.check_now();
    watch.check_now();
    watch.check_now();
    ASSERT_EQ(report_count(), 2u);
    EXPECT_NE(reports[1].find("does not match the certificate"), std::string::npos) << reports[1];
    EXPECT_EQ(served(watch.current()), "/CN=renewed");
}

TEST_F(CertificateWatchTest, ARotationThatWritesCertificateAndKeyApartIsNoFailure) {
    boost::asio::io_context io;
    CertificateWatch watch = manual(io, config());
    auto before = watch.current();
    watch.check_now();  // nothing changed: the same context
    EXPECT_EQ(watch.current(), before);

    install(renewed.cert, cert);
    watch.check_now();  // the new certificate with the old key
    install(renewed.key, key);
    watch.check_now();
    EXPECT_EQ(served(watch.current()), "/CN=renewed");
    EXPECT_EQ(report_count(), 0u);
}

TEST_F(CertificateWatchTest, TheClientAuthorityIsWatchedToo) {
    testing::TlsPki other(dir.path(), "other");
    fs::path clients = dir.path() / "clients.pem";
    install(ca.ca_cert(), clients);
    TlsServerConfig c = config();
    c.client_auth_type = ClientAuth::require_and_verify_client_cert;
    c.client_ca_file = clients;
    boost::asio::io_context io;
    CertificateWatch watch = manual(io, c);
    auto authorities = [&] {
        STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(watch.current()->native_handle());
        return sk_X509_NAME_num(names) == 1 ? subject_of(sk_X509_NAME_value(names, 0)) : "?";
    };
    EXPECT_EQ(authorities(), "/CN=ca");
    install(other.ca_cert(), clients);
    watch.check_now();
    EXPECT_EQ(authorities(), "/CN=other");
}

TEST_F(CertificateWatchTest, StartingWithBrokenFilesIsTheError) {
    boost::asio::io_context io;
    fs::remove(key);
    auto watch = CertificateWatch::start(io, config(), true, recorder());
    ASSERT_FALSE(watch.ok());
    EXPECT_NE(watch.error().find("tls_server_config.key_file " + key.string()), std::string::npos)
        << watch.error();
}

// Checks run every millisecond on another thread while the watch is destroyed: nothing may
// race, and nothing may be reported once the destructor has returned (the counter it would
// touch is gone by then).
TEST_F(CertificateWatchTest, StopsCleanlyWhileChecksRun) {
    IoThread thread;
    auto count = std::make_unique<std::atomic<int>>(0);
    {
        auto watch = CertificateWatch::start(
            thread.io, config(), true, [counter = count.get()](const std::string&) { ++*counter; },
            1ms);
        ASSERT_TRUE(watch.ok()) << watch.error();
        testing::write_file(cert, "broken\n");
        EXPECT_TRUE(testing::eventually([&] { return *count == 1; }, 5s));
        install(renewed.cert, cert);
    }
    count.reset();
}

}  // namespace
}  // namespace plumo::http::tls
