#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/auth/bcrypt.hpp"
#include "api/auth/remembered_pairs.hpp"

namespace plumo::api::auth {

// The endpoint's basic auth for one set of users: the users of the web configuration file,
// each with the bcrypt hash of its password, and the pairs checked against them. Immutable but
// for what it remembers; shared by every connection, so that replacing it whole (the users
// changed) forgets with it every pair it remembered. Its checks may run on several threads at
// once.
class BasicAuth {
  public:
    // User name to bcrypt hash.
    using Users = std::map<std::string, std::string>;
    // Whether a password matches a stored hash: bcrypt_matches in the service.
    using PasswordCheck = std::function<bool(const std::string& password, const std::string& hash)>;

    // What an unknown user, or one whose hash is not bcrypt, is checked against: a hash of
    // this cost that nothing matches, so that the refusal still costs a real check.
    static constexpr int UNKNOWN_USER_COST = 10;
    // Pairs that passed, kept until pushed out.
    static constexpr size_t ADMITTED_PAIRS = 64;
    // Pairs that were refused: more of them, for a short while, so that one wrong password
    // sent again and again costs one check, and a scraper whose password was just changed is
    // not held to its old refusal for long.
    static constexpr size_t REFUSED_PAIRS = 256;
    static constexpr std::chrono::seconds REFUSED_LIFETIME{60};

    // Credentials that only a bcrypt check can settle: what check() takes.
    struct Unchecked {
        std::string password;
        // The user's hash, or the unknown user's.
        std::string hash;
        // A configured user with a bcrypt hash: the only kind that can pass.
        bool known = false;
        // Of user, password and hash; none should the digest library fail (then nothing is
        // remembered).
        std::optional<RememberedPairs::Digest> pair;
    };

    explicit BasicAuth(Users users, PasswordCheck check = bcrypt_matches);

    // False without users: then the endpoint asks for no credentials.
    bool enabled() const { return !users_.empty(); }

    // The Authorization field (as sent, empty when absent) as far as it is settled without a
    // bcrypt check: true for a pair that passed before, false for one that was refused before
    // or that does not even name a user (another scheme, base64 that does not decode, no
    // colon); else the check that settles it.
    std::variant<bool, Unchecked> judge(std::string_view authorization) const;

    // Runs the bcrypt check (tens to hundreds of milliseconds: never on an I/O thread) and
    // remembers its outcome. True when the user is configured and the password right.
    bool check(const Unchecked& credentials) const;

    // judge(), then check() when needed: whether the credentials pass.
    bool admits(std::string_view authorization) const;

  private:
    Users users_;
    PasswordCheck check_;
    mutable RememberedPairs admitted_;
    mutable RememberedPairs refused_;
};

}  // namespace plumo::api::auth
