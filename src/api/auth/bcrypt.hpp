#pragma once

#include <string>
#include <string_view>

namespace plumo::api::auth {

// True when `password` hashes to exactly `hash` under bcrypt, as the system's crypt library
// computes it; the result is compared with `hash` in constant time. False for a hash that is
// not bcrypt (config::is_bcrypt_hash) or that the library refuses, and for a password holding
// a NUL byte, which the library would cut short there.
bool bcrypt_matches(const std::string& password, const std::string& hash);

}  // namespace plumo::api::auth
