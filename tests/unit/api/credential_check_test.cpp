// Credential checks on their own threads: answered later, never on the connection's thread,
// shed when their queue is full or the connection may not wait, and not run for a request
// that is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/auth/basic_auth.hpp"
#include "api/auth/check_pool.hpp"
#include "api/handlers/handlers.hpp"
#include "awaiting_deferral.hpp"
#include "basic_header.hpp"
#include "crypt_hash.hpp"
#include "pages_env.hpp"
#include "registry_reading.hpp"
#include "support.hpp"

namespace plumo::api::handlers {
namespace {

using namespace std::chrono_literals;
using auth::BasicAuth;
using auth::bcrypt_matches;
using auth::CheckPool;
using testing::AwaitingDeferral;
using testing::basic;

const util::IpAddr CLIENT = *util::parse_ip("127.0.0.1");
constexpr const char* SHED = "plumo_http_basic_auth_shed_total";

// A password check that waits until opened, and tells which passwords it checked on which
// threads.
class GatedCheck {
  public:
    BasicAuth::PasswordCheck check() {
        return [this](const std::string& password, const std::string& hash) {
            std::unique_lock lock(mutex_);
            checked_.push_back(password);
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
            return bcrypt_matches(password, hash);
        };
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `n` checks have begun.
    bool begun(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return checked_.size() >= n; });
    }
    std::vector<std::string> checked() {
        std::lock_guard lock(mutex_);
        return checked_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::vector<std::string> checked_;
    std::vector<std::thread::id> threads_;
};

struct GatedEndpoint {
    explicit GatedEndpoint(size_t queue) : pool(std::make_shared<CheckPool>(1, queue)) {
        testing::enter_page_tree();
        auth = std::make_shared<const BasicAuth>(
            BasicAuth::Users{{"alice", testing::crypt_hash("$2b$", "right")}}, gate.check());
        factory =
            service_factory({.allow_list = std::make_shared<const AllowList>(AllowList{CLIENT}),
                             .basic_auth = [this] { return auth; },
                             .pool = pool});
        service = factory(CLIENT);
    }
    ~GatedEndpoint() { gate.open(); }

    http::Answer ask(const std::string& password, AwaitingDeferral& deferral) {
        return service({"GET", "/", "", basic("alice:" + password)}, deferral);
    }

    GatedCheck gate;
    std::shared_ptr<CheckPool> pool;
    std::shared_ptr<const BasicAuth> auth;
    http::ServiceFactory factory;
    http::Service service;
};

// A check runs on the pool, not on the thread that serves the connection, and its answer
// comes later; a remembered pair is answered at once.
TEST(CredentialCheck, ChecksRunOffTheConnectionsThreadAndAnswerLater) {
    GatedEndpoint endpoint(4);
    endpoint.gate.open();
    AwaitingDeferral first;
    http::Answer given = endpoint.ask("right", first);
    EXPECT_EQ(given.kind, http::Answer::Kind::later);
    EXPECT_EQ(first.response(std::move(given)).status, 200u);
    ASSERT_EQ(endpoint.gate.threads().size(), 1u);
    EXPECT_NE(endpoint.gate.threads()[0], std::this_thread::get_id());

    AwaitingDeferral again;
    given = endpoint.ask("right", again);
    EXPECT_EQ(given.kind, http::Answer::Kind::now);
    EXPECT_EQ(given.response.status, 200u);
    EXPECT_EQ(endpoint.gate.checked().size(), 1u);
}

// With the pool's thread busy and its queue full, a request with credentials to check is
// answered 503 at once, without a check, and counted; a request cancelled while it waits
// makes room and its check never runs.
TEST(CredentialCheck, AFullQueueIsShedAtOnceAndACancelledCheckNeverRuns) {
    const double shed_before = testing::failures(SHED, {}).value_or(0);
    GatedEndpoint endpoint(2);
    AwaitingDeferral running, queued, cancelled, shed, room;
    EXPECT_EQ(endpoint.ask("running", running).kind, http::Answer::Kind::later);
    ASSERT_TRUE(endpoint.gate.begun(1));
    EXPECT_EQ(endpoint.ask("queued", queued).kind, http::Answer::Kind::later);
    EXPECT_EQ(endpoint.ask("cancelled", cancelled).kind, http::Answer::Kind::later);

    http::Answer refused = endpoint.ask("shed", shed);
    ASSERT_EQ(refused.kind, http::Answer::Kind::now);
    EXPECT_EQ(refused.response.status, 503u);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Retry-After", "1"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"},
    };
    EXPECT_EQ(refused.response.headers, headers);
    EXPECT_EQ(refused.response.body.text(), "Service Unavailable\n");
    EXPECT_EQ(testing::failures(SHED, {}), shed_before + 1);

    cancelled.later()->cancel();
    EXPECT_EQ(endpoint.ask("room", room).kind, http::Answer::Kind::later);
    endpoint.gate.open();
    for (AwaitingDeferral* waiting : {&running, &queued, &room}) {
        EXPECT_EQ(waiting->response(http::Answer::later()).status, 401u);
    }
    const std::vector<std::string> checked = {"running", "queued", "room"};
    EXPECT_EQ(endpoint.gate.checked(), checked);
}

// A connection that may not wait for another answer (HTTP/2 with as many waiting as it may
// hold) is told busy for credentials to check, and counted; what needs no check is answered.
TEST(CredentialCheck, AConnectionThatMayNotWaitIsToldBusy) {
    GatedEndpoint endpoint(4);
    endpoint.gate.open();
    AwaitingDeferral first;
    EXPECT_EQ(first.response(endpoint.ask("right", first)).status, 200u);

    const double shed_before = testing::failures(SHED, {}).value_or(0);
    AwaitingDeferral full(false);
    EXPECT_EQ(endpoint.ask("wrong", full).kind, http::Answer::Kind::busy);
    EXPECT_EQ(testing::failures(SHED, {}), shed_before + 1);
    http::Answer remembered = endpoint.ask("right", full);
    ASSERT_EQ(remembered.kind, http::Answer::Kind::now);
    EXPECT_EQ(remembered.response.status, 200u);
    http::Answer malformed = endpoint.service({"GET", "/", "", "Basic !!"}, full);
    ASSERT_EQ(malformed.kind, http::Answer::Kind::now);
    EXPECT_EQ(malformed.response.status, 401u);
}

}  // namespace
}  // namespace plumo::api::handlers
