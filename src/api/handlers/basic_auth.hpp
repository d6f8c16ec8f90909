#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "api/handlers/bcrypt.hpp"
#include "api/handlers/verified_pairs.hpp"

namespace plumo::api::handlers {

// The endpoint's basic auth: the users of the web configuration file, each with the bcrypt
// hash of its password. Built once at start-up and shared by every connection; checks may run
// on several worker threads at once.
class BasicAuth {
  public:
    // User name to bcrypt hash.
    using Users = std::map<std::string, std::string>;
    // Whether a password matches a stored hash: bcrypt_matches in the service.
    using PasswordCheck = std::function<bool(const std::string& password, const std::string& hash)>;

    explicit BasicAuth(Users users, PasswordCheck check = bcrypt_matches);

    // False without users: then the endpoint asks for no credentials.
    bool enabled() const { return !users_.empty(); }

    // True when the Authorization field (as sent, empty when absent) carries Basic credentials
    // of a configured user with the right password. A pair that passed is remembered and not
    // checked again. A user that does not exist, or whose hash is not bcrypt, still costs one
    // check against a hash of the same cost, so that the time of a refusal does not tell
    // which users exist.
    bool admits(std::string_view authorization) const;

  private:
    Users users_;
    PasswordCheck check_;
    std::string unknown_user_hash_;
    mutable VerifiedPairs verified_;
};

}  // namespace plumo::api::handlers
