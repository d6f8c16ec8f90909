#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/auth/basic_auth.hpp"
#include "api/handlers/handlers.hpp"
#include "awaiting_deferral.hpp"
#include "basic_header.hpp"
#include "config/bcrypt_format.hpp"
#include "crypt_hash.hpp"
#include "logging.hpp"
#include "pages_env.hpp"
#include "registry_reading.hpp"
#include "support.hpp"

namespace plumo::api::handlers {
namespace {

using namespace std::string_literals;

using auth::BasicAuth;
using auth::bcrypt_matches;
using auth::RememberedPairs;

using testing::crypt_hash;
using testing::crypt_with_setting;

using testing::base64;
using testing::basic;

// One user per bcrypt prefix (a password with colons, an empty password), and users whose
// hashes the crypt library takes but that are not bcrypt.
const BasicAuth::Users& users() {
    static const BasicAuth::Users users = {
        {"alice", crypt_hash("$2b$", "s3cret")},
        {"bob", crypt_hash("$2a$", "pass:with:colons")},
        {"carol", crypt_hash("$2y$", "")},
        {"dave", crypt_hash("$6$", "s3cret")},
        // DES, which reads 8 characters of a password at the most.
        {"dan", crypt_with_setting("s3cret", "ab")},
    };
    return users;
}

TEST(BasicAuth, AdmitsAConfiguredUserWithTheRightPasswordOnly) {
    struct Case {
        const char* name;
        std::string authorization;
        bool admitted;
    };
    const std::string alice = base64("alice:s3cret");
    const std::vector<Case> cases = {
        {"missing", "", false},
        {"other scheme", "Bearer " + alice, false},
        {"scheme in lower case", "basic " + alice, true},
        {"scheme in upper case", "BASIC " + alice, true},
        {"several spaces", "Basic   " + alice, true},
        {"no space", "Basic" + alice, false},
        {"scheme alone", "Basic", false},
        {"scheme and space", "Basic ", false},
        {"bad base64", "Basic !" + alice.substr(1), false},
        {"base64 cut short", "Basic " + alice.substr(0, alice.size() - 1), false},
        {"trailing garbage", "Basic " + alice + "x", false},
        {"no colon", basic("alices3cret"), false},
        {"colon in the password", basic("bob:pass:with:colons"), true},
        {"password cut at a colon", basic("bob:pass"), false},
        {"user ends at the first colon", basic("alice:s3cret:"), false},
        {"unknown user", basic("mallory:s3cret"), false},
        {"user in other case", basic("Alice:s3cret"), false},
        {"empty user", basic(":s3cret"), false},
        {"wrong password", basic("alice:S3cret"), false},
        {"right password, $2b$", basic("alice:s3cret"), true},
        {"right password, $2a$", basic("bob:pass:with:colons"), true},
        {"empty password, $2y$", basic("carol:"), true},
        {"empty password where one is set", basic("alice:"), false},
        {"password where the empty one is set", basic("carol:x"), false},
        {"password with a NUL after the right one", basic("alice:s3cret\0x"s), false},
        {"right password, SHA-512 crypt hash", basic("dave:s3cret"), false},
        {"right password, DES hash", basic("dan:s3cret"), false},
        {"DES reads 8 characters", basic("dan:s3cret-and-more"), false},
    };
    const BasicAuth auth(users());
    EXPECT_TRUE(auth.enabled());
    for (const Case& c : cases) {
        EXPECT_EQ(auth.admits(c.authorization), c.admitted) << c.name;
    }
}

// Counts the checks that reach the crypt library, and keeps the hash of the last.
struct CountedCheck {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::string> last_hash = std::make_shared<std::string>();

    BasicAuth::PasswordCheck check() const {
        return [calls = calls, last_hash = last_hash](const std::string& password,
                                                      const std::string& hash) {
            ++*calls;
            *last_hash = hash;
            return bcrypt_matches(password, hash);
        };
    }
};

// Every pair costs one check, whether it passes or not: the same wrong password sent again
// and again is refused from memory. An unknown user, or one whose hash is not bcrypt, costs a
// real check at the fixed cost of 10, whatever the cost of the configured hashes (4 here).
TEST(BasicAuth, EachPairIsCheckedOnceWhetherItPassesOrNot) {
    CountedCheck counted;
    const BasicAuth auth(users(), counted.check());
    const std::atomic<int>& calls = *counted.calls;

    EXPECT_TRUE(auth.admits(basic("alice:s3cret")));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(auth.admits(basic("alice:s3cret")));
    EXPECT_TRUE(auth.admits("bAsIc " + base64("alice:s3cret")));
    EXPECT_EQ(calls, 1);

    EXPECT_FALSE(auth.admits(basic("alice:wrong")));
    EXPECT_FALSE(auth.admits(basic("alice:wrong")));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(auth.admits(basic("alice:s3cret")));
    EXPECT_FALSE(auth.admits(basic("alice:wrong2")));
    EXPECT_EQ(calls, 3);

    for (const char* who : {"mallory:s3cret", "dave:s3cret"}) {
        SCOPED_TRACE(who);
        const int before = calls;
        EXPECT_FALSE(auth.admits(basic(who)));
        EXPECT_EQ(calls, before + 1);
        EXPECT_EQ(config::bcrypt_cost(*counted.last_hash), BasicAuth::UNKNOWN_USER_COST);
        EXPECT_EQ(config::bcrypt_cost(*counted.last_hash), 10);
        auto data = std::make_unique<crypt_data>();
        EXPECT_NE(crypt_rn("s3cret", counted.last_hash->c_str(), data.get(), sizeof(crypt_data)),
                  nullptr);
        EXPECT_FALSE(auth.admits(basic(who)));
        EXPECT_EQ(calls, before + 1) << "an unknown user's refusal is remembered too";
    }

    // What does not even name a user costs nothing.
    const int before = calls;
    EXPECT_FALSE(auth.admits(""));
    EXPECT_FALSE(auth.admits("Basic !!!!"));
    EXPECT_EQ(calls, before);
}

// A refusal is remembered for a while only, and never stands for a right password: a pair is
// the user, the password and the hash together.
TEST(BasicAuth, RefusalsAreRememberedForAWhileAndBounded) {
    using Clock = RememberedPairs::Clock;
    RememberedPairs refused(2, std::chrono::seconds(60));
    auto pair = [](const char* password) {
        return *RememberedPairs::digest("alice", password, "$2b$04$hash");
    };
    const Clock::time_point t0 = Clock::now();
    refused.remember(pair("a"), t0);
    EXPECT_TRUE(refused.contains(pair("a"), t0 + std::chrono::seconds(59)));
    EXPECT_FALSE(refused.contains(pair("a"), t0 + std::chrono::seconds(60)));
    EXPECT_FALSE(refused.contains(pair("b"), t0));
    // Forgotten, it is checked again and remembered afresh.
    refused.remember(pair("a"), t0 + std::chrono::seconds(61));
    EXPECT_TRUE(refused.contains(pair("a"), t0 + std::chrono::seconds(62)));
    // The oldest makes room.
    refused.remember(pair("b"), t0 + std::chrono::seconds(62));
    refused.remember(pair("c"), t0 + std::chrono::seconds(62));
    const Clock::time_point later = t0 + std::chrono::seconds(63);
    EXPECT_TRUE(refused.contains(pair("b"), later));
    EXPECT_TRUE(refused.contains(pair("c"), later));
    EXPECT_FALSE(refused.contains(pair("a"), later));

    // Through BasicAuth: a password refused, then made right by a new hash, passes at once.
    std::atomic<int> calls = 0;
    auto check = [&](const std::string& password, const std::string& hash) {
        ++calls;
        return bcrypt_matches(password, hash);
    };
    EXPECT_FALSE(
        BasicAuth({{"alice", crypt_hash("$2b$", "old")}}, check).admits(basic("alice:new")));
    EXPECT_TRUE(
        BasicAuth({{"alice", crypt_hash("$2b$", "new")}}, check).admits(basic("alice:new")));
    EXPECT_EQ(calls, 2);
}

TEST(BasicAuth, RemembersABoundedNumberOfPairsTheOldestGoingFirst) {
    std::atomic<int> calls = 0;
    const BasicAuth auth({{"alice", crypt_hash("$2b$", "unused")}},
                         [&](const std::string&, const std::string&) {
                             ++calls;
                             return true;
                         });
    auto password = [](size_t i) { return basic("alice:p" + std::to_string(i)); };
    constexpr size_t CAPACITY = BasicAuth::ADMITTED_PAIRS;
    for (size_t i = 0; i <= CAPACITY; ++i) EXPECT_TRUE(auth.admits(password(i)));
    EXPECT_EQ(calls, static_cast<int>(CAPACITY) + 1);
    EXPECT_TRUE(auth.admits(password(1)));
    EXPECT_TRUE(auth.admits(password(CAPACITY)));
    EXPECT_EQ(calls, static_cast<int>(CAPACITY) + 1);
    EXPECT_TRUE(auth.admits(password(0)));
    EXPECT_EQ(calls, static_cast<int>(CAPACITY) + 2);
}

// SHA-256 over each part after its length as 8 bytes, most significant first.
TEST(BasicAuth, PairDigestsDoNotRunTheirPartsTogether) {
    auto digest = [](std::string_view user, std::string_view password) {
        return RememberedPairs::digest(user, password, "$2b$04$hash");
    };
    ASSERT_TRUE(digest("ab", "c").has_value());
    EXPECT_NE(digest("ab", "c"), digest("a", "bc"));
    EXPECT_NE(digest("", "abc"), digest("abc", ""));
    // As `printf '\0\0\0\0\0\0\0\1a\0\0\0\0\0\0\0\2bc\0\0\0\0\0\0\0\13$2b$04$hash' |
    // sha256sum` gives it.
    const std::optional<RememberedPairs::Digest> known = digest("a", "bc");
    ASSERT_TRUE(known.has_value());
    std::string hex;
    for (unsigned char byte : *known) {
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 15];
    }
    EXPECT_EQ(hex, "28681b8fd805b65a97ae3e6b37e0db5a620005e18a48447708e2cc0094083e65");
}

TEST(BasicAuth, ChecksFromSeveralThreadsAtOnceAllHoldTrue) {
    const BasicAuth auth(users());
    struct Attempt {
        std::string authorization;
        bool admitted;
    };
    const std::vector<Attempt> attempts = {
        {basic("alice:s3cret"), true},         {basic("alice:wrong"), false},
        {basic("bob:pass:with:colons"), true}, {basic("carol:"), true},
        {basic("mallory:s3cret"), false},
    };
    std::atomic<int> wrong_answers = 0;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < 4 * attempts.size(); ++i) {
                const Attempt& attempt = attempts[(t + i) % attempts.size()];
                if (auth.admits(attempt.authorization) != attempt.admitted) ++wrong_answers;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong_answers, 0);
}

const util::IpAddr ALLOWED = *util::parse_ip("127.0.0.1");
const util::IpAddr REFUSED = *util::parse_ip("10.0.0.9");

http::Response request(const http::ServiceFactory& factory, const util::IpAddr& client,
                       const char* target, std::string authorization) {
    return testing::answer_of(factory(client), {"GET", target, "", std::move(authorization)});
}

TEST(BasicAuthService, AllowListFirstThenCredentialsThenRoutes) {
    testing::enter_page_tree();
    const auto allow = std::make_shared<const AllowList>(AllowList{ALLOWED});
    const auto factory = service_factory(
        {.allow_list = allow,
         .basic_auth = [auth = std::make_shared<const BasicAuth>(users())] { return auth; }});
    const std::string right = basic("alice:s3cret");

    http::Response refused = request(factory, REFUSED, "/", right);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body.text(), testing::FORBIDDEN_PAGE);
    EXPECT_EQ(request(factory, REFUSED, "/metrics", "").status, 403u);

    for (const std::string& bad : {""s, basic("alice:wrong"), "Bearer x"s}) {
        http::Response response = request(factory, ALLOWED, "/metrics", bad);
        EXPECT_EQ(response.status, 401u) << bad;
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"WWW-Authenticate", "Basic"},
            {"Content-Type", "text/plain; charset=utf-8"},
            {"X-Content-Type-Options", "nosniff"},
        };
        EXPECT_EQ(response.headers, headers);
        EXPECT_EQ(response.body.text(), "Unauthorized\n");
    }

    http::Response root = request(factory, ALLOWED, "/", right);
    EXPECT_EQ(root.status, 200u);
    EXPECT_EQ(root.body.text(), testing::ROOT_PAGE);
    EXPECT_EQ(request(factory, ALLOWED, "/metrics", right).status, 200u);
    EXPECT_EQ(request(factory, ALLOWED, "/nope", right).status, 404u);
}

TEST(BasicAuthService, WithoutUsersNothingIsAsked) {
    testing::enter_page_tree();
    const auto allow = std::make_shared<const AllowList>(AllowList{ALLOWED});
    const auto no_users = std::make_shared<const BasicAuth>(BasicAuth::Users{});
    EXPECT_FALSE(no_users->enabled());
    for (const auto& factory :
         {service_factory({.allow_list = allow, .basic_auth = [no_users] { return no_users; }}),
          service_factory({allow})}) {
        EXPECT_EQ(request(factory, ALLOWED, "/", "").status, 200u);
        EXPECT_EQ(request(factory, ALLOWED, "/", "Basic !!").status, 200u);
        EXPECT_EQ(request(factory, REFUSED, "/", "").status, 403u);
    }
}

TEST(BasicAuthService, EachRefusalIsCountedUnderTheHostAndNoneIsLogged) {
    testing::enter_page_tree();
    testing::TempDir logs;
    const std::string log = (logs.path() / "exporter.log").string();
    ASSERT_FALSE(logging::setup_logging_at(log));
    constexpr const char* FAMILY = "plumo_http_basic_auth_failed_total";
    const auto factory = service_factory(
        {.allow_list = std::make_shared<const AllowList>(AllowList{ALLOWED}),
         .basic_auth = [auth = std::make_shared<const BasicAuth>(users())] { return auth; }});

    EXPECT_EQ(request(factory, ALLOWED, "/", basic("alice:s3cret")).status, 200u);
    EXPECT_EQ(request(factory, REFUSED, "/", "").status, 403u);
    EXPECT_EQ(testing::failures(FAMILY, {}), std::nullopt);
    EXPECT_EQ(testing::exposition().find(FAMILY), std::string::npos);

    for (const std::string& bad : {""s, basic("alice:wrong"), basic("mallory:x")}) {
        EXPECT_EQ(request(factory, ALLOWED, "/metrics", bad).status, 401u);
    }
    EXPECT_EQ(testing::failures(FAMILY, {}), 3.0);
    EXPECT_NE(testing::exposition().find("# TYPE plumo_http_basic_auth_failed_total counter\n"),
              std::string::npos);
    EXPECT_EQ(testing::read_file(log), "");
}

}  // namespace
}  // namespace plumo::api::handlers
