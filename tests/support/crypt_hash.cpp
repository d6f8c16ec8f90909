#include "crypt_hash.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>

namespace plumo::testing {

std::string crypt_with_setting(const std::string& password, const char* setting) {
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
    EXPECT_NE(hash, nullptr) << setting;
    return hash == nullptr ? "" : hash;
}

std::string crypt_hash(const char* prefix, const std::string& password, unsigned long cost) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting), nullptr);
    return crypt_with_setting(password, setting);
}

}  // namespace plumo::testing
