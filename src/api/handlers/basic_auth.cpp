#include "api/handlers/basic_auth.hpp"

#include <algorithm>
#include <optional>

#include "api/handlers/basic_credentials.hpp"

namespace plumo::api::handlers {
namespace {

// The salt and digest of a bcrypt hash of a random password that was thrown away: nothing
// matches it. Unknown users are checked against it at the cost of the configured hashes.
constexpr std::string_view UNKNOWN_USER_SALT_AND_DIGEST =
    ".Cwl1xEgtAYJaOGcZ/uhyO2EaVadREB54qV0BZIdj8QzW0yWSiiju";
constexpr int DEFAULT_COST = 10;

// "$2b$", the highest cost among the users' bcrypt hashes (10 when there is none), then the
// fixed salt and digest.
std::string unknown_user_hash(const BasicAuth::Users& users) {
    std::optional<int> cost;
    for (const auto& [user, hash] : users) {
        if (std::optional<int> own = bcrypt_cost(hash)) cost = std::max(cost.value_or(0), *own);
    }
    const int digits = cost.value_or(DEFAULT_COST);
    std::string hash = "$2b$";
    hash += static_cast<char>('0' + digits / 10);
    hash += static_cast<char>('0' + digits % 10);
    hash += '$';
    hash += UNKNOWN_USER_SALT_AND_DIGEST;
    return hash;
}

}  // namespace

BasicAuth::BasicAuth(Users users, PasswordCheck check)
    : users_(std::move(users)),
      check_(std::move(check)),
      unknown_user_hash_(unknown_user_hash(users_)) {}

bool BasicAuth::admits(std::string_view authorization) const {
    std::optional<BasicCredentials> credentials = parse_basic_credentials(authorization);
    if (!credentials) return false;
    auto user = users_.find(credentials->user);
    if (user == users_.end() || !is_bcrypt_hash(user->second)) {
        check_(credentials->password, unknown_user_hash_);
        return false;
    }
    const std::string& hash = user->second;
    std::optional<VerifiedPairs::Digest> pair =
        VerifiedPairs::digest(credentials->user, credentials->password, hash);
    if (pair && verified_.contains(*pair)) return true;
    if (!check_(credentials->password, hash)) return false;
    if (pair) verified_.remember(*pair);
    return true;
}

}  // namespace plumo::api::handlers
