#include "api/auth/basic_auth.hpp"

#include <optional>

#include "api/auth/basic_credentials.hpp"
#include "config/bcrypt_format.hpp"

namespace plumo::api::auth {
namespace {

// A bcrypt hash of cost BasicAuth::UNKNOWN_USER_COST of a random password that was thrown
// away: nothing matches it.
const std::string UNKNOWN_USER_HASH =
    "$2b$10$.Cwl1xEgtAYJaOGcZ/uhyO2EaVadREB54qV0BZIdj8QzW0yWSiiju";
static_assert(BasicAuth::UNKNOWN_USER_COST == 10);

}  // namespace

BasicAuth::BasicAuth(Users users, PasswordCheck check)
    : users_(std::move(users)),
      check_(std::move(check)),
      admitted_(ADMITTED_PAIRS),
      refused_(REFUSED_PAIRS, REFUSED_LIFETIME) {}

std::variant<bool, BasicAuth::Unchecked> BasicAuth::judge(std::string_view authorization) const {
    std::optional<BasicCredentials> credentials = parse_basic_credentials(authorization);
    if (!credentials) return false;
    auto user = users_.find(credentials->user);
    Unchecked unchecked;
    unchecked.known = user != users_.end() && config::is_bcrypt_hash(user->second);
    unchecked.hash = unchecked.known ? user->second : UNKNOWN_USER_HASH;
    unchecked.pair =
        RememberedPairs::digest(credentials->user, credentials->password, unchecked.hash);
    if (unchecked.pair) {
        if (unchecked.known && admitted_.contains(*unchecked.pair)) return true;
        if (refused_.contains(*unchecked.pair)) return false;
    }
    unchecked.password = std::move(credentials->password);
    return unchecked;
}

bool BasicAuth::check(const Unchecked& credentials) const {
    const bool matches = check_(credentials.password, credentials.hash);
    const bool admitted = credentials.known && matches;
    if (credentials.pair) (admitted ? admitted_ : refused_).remember(*credentials.pair);
    return admitted;
}

bool BasicAuth::admits(std::string_view authorization) const {
    std::variant<bool, Unchecked> judged = judge(authorization);
    if (const bool* settled = std::get_if<bool>(&judged)) return *settled;
    return check(std::get<Unchecked>(judged));
}

}  // namespace plumo::api::auth
