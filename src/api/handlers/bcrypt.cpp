#include "api/handlers/bcrypt.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <memory>

namespace plumo::api::handlers {
namespace {

// The library's scratch space: 32 KiB, too large for a worker thread's stack, so it lives on
// the heap for one check. It holds what was derived from the password, hence the wipe.
class CryptScratch {
  public:
    CryptScratch() : data_(std::make_unique<crypt_data>()) {}
    ~CryptScratch() { OPENSSL_cleanse(data_.get(), sizeof(crypt_data)); }
    CryptScratch(const CryptScratch&) = delete;
    CryptScratch& operator=(const CryptScratch&) = delete;

    crypt_data* get() { return data_.get(); }

  private:
    std::unique_ptr<crypt_data> data_;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool is_bcrypt_hash(std::string_view hash) {
    static constexpr std::array<std::string_view, 3> PREFIXES = {"$2a$", "$2b$", "$2y$"};
    for (std::string_view prefix : PREFIXES) {
        if (hash.starts_with(prefix)) return true;
    }
    return false;
}

std::optional<int> bcrypt_cost(std::string_view hash) {
    if (!is_bcrypt_hash(hash) || hash.size() < 7 || !is_digit(hash[4]) || !is_digit(hash[5]) ||
        hash[6] != '$') {
        return std::nullopt;
    }
    return (hash[4] - '0') * 10 + (hash[5] - '0');
}

bool bcrypt_matches(const std::string& password, const std::string& hash) {
    if (!is_bcrypt_hash(hash) || password.find('\0') != std::string::npos) return false;
    CryptScratch scratch;
    const char* computed =
        crypt_rn(password.c_str(), hash.c_str(), scratch.get(), sizeof(crypt_data));
    if (computed == nullptr) return false;
    const size_t length = std::strlen(computed);
    return length == hash.size() && CRYPTO_memcmp(computed, hash.data(), length) == 0;
}

}  // namespace plumo::api::handlers
