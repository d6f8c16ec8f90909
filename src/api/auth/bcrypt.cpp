#include "api/auth/bcrypt.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <memory>

#include "config/bcrypt_format.hpp"

namespace plumo::api::auth {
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

}  // namespace

bool bcrypt_matches(const std::string& password, const std::string& hash) {
    if (!config::is_bcrypt_hash(hash) || password.find('\0') != std::string::npos) return false;
    CryptScratch scratch;
    const char* computed =
        crypt_rn(password.c_str(), hash.c_str(), scratch.get(), sizeof(crypt_data));
    if (computed == nullptr) return false;
    const size_t length = std::strlen(computed);
    return length == hash.size() && CRYPTO_memcmp(computed, hash.data(), length) == 0;
}

}  // namespace plumo::api::auth
