#include "api/auth/basic_credentials.hpp"

#include "util/base64.hpp"
#include "util/text.hpp"

namespace plumo::api::auth {

std::optional<BasicCredentials> parse_basic_credentials(std::string_view authorization) {
    constexpr std::string_view SCHEME = "Basic";
    if (authorization.size() <= SCHEME.size() || authorization[SCHEME.size()] != ' ' ||
        !util::equals_ignoring_ascii_case(authorization.substr(0, SCHEME.size()), SCHEME)) {
        return std::nullopt;
    }
    std::string_view token = authorization.substr(SCHEME.size());
    token.remove_prefix(std::min(token.find_first_not_of(' '), token.size()));
    std::optional<std::string> decoded = util::base64_decode(token);
    if (!decoded) return std::nullopt;
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace plumo::api::auth
