#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plumo::api::handlers {

// True for a hash in one of the bcrypt forms that basic auth admits: "$2a$", "$2b$" or "$2y$",
// then the rest as the crypt library reads it. The library also takes DES, MD5 and SHA crypt
// settings, some of which keep only 8 characters of a password, so nothing else is checked.
bool is_bcrypt_hash(std::string_view hash);

// The cost of a bcrypt hash (the two digits after the prefix); none when they are not there.
std::optional<int> bcrypt_cost(std::string_view hash);

// True when `password` hashes to exactly `hash` under bcrypt, as the system's crypt library
// computes it; the result is compared with `hash` in constant time. False for a hash that is
// not bcrypt or that the library refuses, and for a password holding a NUL byte, which the
// library would cut short there.
bool bcrypt_matches(const std::string& password, const std::string& hash);

}  // namespace plumo::api::handlers
