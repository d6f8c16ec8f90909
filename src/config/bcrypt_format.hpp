#pragma once

#include <optional>
#include <string_view>

namespace plumo::config {

// True for a bcrypt hash as basic auth admits one: "$2a$", "$2b$" or "$2y$", a two-digit cost
// from 04 to 31, "$", then 22 characters of salt and 31 of hash in bcrypt's alphabet. The
// crypt library also takes DES, MD5 and SHA crypt settings, some of which keep only 8
// characters of a password, so nothing else is ever a user's hash.
bool is_bcrypt_hash(std::string_view hash);

// The cost of a bcrypt hash; none for anything that is not one.
std::optional<int> bcrypt_cost(std::string_view hash);

}  // namespace plumo::config
