#include "api/auth/remembered_pairs.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "util/c_handle.hpp"

namespace plumo::api::auth {
namespace {

using DigestContext = util::CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;

bool add_with_length(EVP_MD_CTX* context, std::string_view text) {
    std::array<unsigned char, 8> length;
    uint64_t size = text.size();
    for (size_t i = length.size(); i-- > 0;) {
        length[i] = static_cast<unsigned char>(size & 0xff);
        size >>= 8;
    }
    return EVP_DigestUpdate(context, length.data(), length.size()) == 1 &&
           EVP_DigestUpdate(context, text.data(), text.size()) == 1;
}

}  // namespace

std::optional<RememberedPairs::Digest> RememberedPairs::digest(std::string_view user,
                                                               std::string_view password,
                                                               std::string_view hash) {
    DigestContext context(EVP_MD_CTX_new());
    Digest digest;
    unsigned int size = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        !add_with_length(context.get(), user) || !add_with_length(context.get(), password) ||
        !add_with_length(context.get(), hash) ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

RememberedPairs::RememberedPairs(size_t capacity, std::optional<Clock::duration> lifetime)
    : capacity_(capacity), lifetime_(lifetime) {
    entries_.reserve(capacity_);
}

bool RememberedPairs::contains(const Digest& digest, Clock::time_point now) const {
    std::shared_lock lock(mutex_);
    return holds(digest, now);
}

void RememberedPairs::remember(const Digest& digest, Clock::time_point now) {
    std::unique_lock lock(mutex_);
    // Two requests may have checked the same pair at once.
    if (capacity_ == 0 || holds(digest, now)) return;
    if (entries_.size() < capacity_) {
        entries_.push_back({digest, now});
        return;
    }
    entries_[next_] = {digest, now};
    next_ = (next_ + 1) % capacity_;
}

bool RememberedPairs::holds(const Digest& digest, Clock::time_point now) const {
    bool found = false;
    for (const Entry& entry : entries_) {
        const bool same = CRYPTO_memcmp(entry.digest.data(), digest.data(), digest.size()) == 0;
        const bool fresh = !lifetime_ || now - entry.at < *lifetime_;
        found |= same & fresh;
    }
    return found;
}

}  // namespace plumo::api::auth
