#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plumo::api::auth {

// A user name and password as a client sent them in an Authorization field.
struct BasicCredentials {
    std::string user;
    std::string password;
};

// The credentials of an Authorization field of the Basic scheme: the scheme name in any case,
// one or more spaces, then base64 of "user:password". The user ends at the first colon, so a
// password may hold colons and a user name cannot. Nothing for another scheme, base64 that
// does not decode, or decoded text without a colon.
std::optional<BasicCredentials> parse_basic_credentials(std::string_view authorization);

}  // namespace plumo::api::auth
