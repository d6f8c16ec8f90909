#pragma once

#include <string>

namespace plumo::testing {

// `password` hashed by the system's crypt library with `setting` (a full setting such as a
// DES "ab", or a prefix's salt); empty, with a test failure, when the library refuses.
std::string crypt_with_setting(const std::string& password, const char* setting);

// A hash made by the crypt library itself with a fresh salt of `prefix` ("$2b$", "$6$"...),
// at `cost` (the lowest for bcrypt, for speed, unless asked).
std::string crypt_hash(const char* prefix, const std::string& password, unsigned long cost = 4);

}  // namespace plumo::testing
