#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "api/handlers/handlers.hpp"
#include "api/handlers/rate_limit.hpp"
#include "awaiting_deferral.hpp"
#include "basic_header.hpp"
#include "pages_env.hpp"
#include "registry_reading.hpp"

namespace plumo::api::handlers {
namespace {

using namespace std::chrono_literals;
using auth::BasicAuth;
using Clock = RateLimit::Clock;

TEST(RateLimit, ABucketThatStartsFullAndRefillsOneTokenPerInterval) {
    const Clock::time_point start = Clock::now() + 1h;  // past the bucket's own start
    RateLimit limit(100ms, 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.take(start)) << i;
    EXPECT_FALSE(limit.take(start));
    // A refused request takes nothing: the token is back one interval after the last one.
    EXPECT_FALSE(limit.take(start + 50ms));
    EXPECT_TRUE(limit.take(start + 100ms));
    EXPECT_FALSE(limit.take(start + 100ms));
    // Fractions add up; an idle bucket fills up to its burst and no further.
    EXPECT_FALSE(limit.take(start + 160ms));
    EXPECT_TRUE(limit.take(start + 200ms));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.take(start + 1h)) << i;
    EXPECT_FALSE(limit.take(start + 1h));
    // A clock read a moment earlier on another thread takes no token back.
    EXPECT_FALSE(limit.take(start + 30min));
}

TEST(RateLimit, ABurstOfZeroHoldsNoToken) {
    for (int64_t burst : {0, -5}) {
        RateLimit limit(1ms, burst);
        EXPECT_FALSE(limit.take(Clock::now() + 1h)) << burst;
    }
}

const util::IpAddr LISTED = *util::parse_ip("127.0.0.1");
const util::IpAddr UNLISTED = *util::parse_ip("10.0.0.9");

// The limit comes after the allow-list (an outsider spends no token of the allowed scrapers)
// and before the credentials (a request without a token costs no check), and each 429 is
// counted.
TEST(RateLimitService, AfterTheAllowListBeforeTheCredentials) {
    testing::enter_page_tree();
    auto checks = std::make_shared<std::atomic<int>>(0);
    auto auth = std::make_shared<const BasicAuth>(
        BasicAuth::Users{{"alice", "$2y$10$" + std::string(53, 'a')}},
        [checks](const std::string& password, const std::string&) {
            ++*checks;
            return password == "right";
        });
    auto limit = std::make_shared<RateLimit>(1h, 2);
    const auto factory =
        service_factory({.allow_list = std::make_shared<const AllowList>(AllowList{LISTED}),
                         .rate_limit = [limit] { return limit; },
                         .basic_auth = [auth] { return auth; }});
    const std::string right = testing::basic("alice:right");
    auto ask = [&](const util::IpAddr& client, const std::string& authorization) {
        return testing::answer_of(factory(client), {"GET", "/", "", authorization}).status;
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(UNLISTED, right), 403u);
    EXPECT_EQ(ask(LISTED, right), 200u);
    EXPECT_EQ(ask(LISTED, testing::basic("alice:wrong")), 401u);
    EXPECT_EQ(checks->load(), 2);
    http::Response refused = testing::answer_of(factory(LISTED), {"GET", "/", "", right});
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.body.text(), "Too Many Requests\n");
    EXPECT_EQ(checks->load(), 2);
    EXPECT_EQ(ask(UNLISTED, right), 403u);
    EXPECT_EQ(testing::failures("plumo_http_rate_limited_total", {}), 1.0);
}

}  // namespace
}  // namespace plumo::api::handlers
