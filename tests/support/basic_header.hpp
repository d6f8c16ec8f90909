#pragma once

#include <openssl/evp.h>

#include <string>

namespace plumo::testing {

inline std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(size));
    return out;
}

// An Authorization field of the Basic scheme.
inline std::string basic(const std::string& user_colon_password) {
    return "Basic " + base64(user_colon_password);
}

}  // namespace plumo::testing
