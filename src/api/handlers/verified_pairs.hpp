#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace plumo::api::handlers {

// The user and password pairs that have passed a bcrypt check, so that a scraper pays that
// check (tens to hundreds of milliseconds) once and not at every scrape. Only a SHA-256 digest
// of each pair and its stored hash is kept: a changed hash no longer finds the pair. At most
// CAPACITY pairs, the oldest making room for a new one. Lookups share a lock and never wait
// for one another; only remembering a pair takes it alone.
class VerifiedPairs {
  public:
    static constexpr size_t CAPACITY = 64;
    using Digest = std::array<unsigned char, 32>;

    // The digest of the three texts, each preceded by its length, so that no two different
    // triples are joined into the same bytes. None should the digest library fail.
    static std::optional<Digest> digest(std::string_view user, std::string_view password,
                                        std::string_view hash);

    // True when this digest was remembered. Every remembered digest is compared in full, in
    // constant time, whether or not an earlier one matched.
    bool contains(const Digest& digest) const;

    // Remembers a digest whose pair has passed its check; remembering it twice keeps one.
    void remember(const Digest& digest);

  private:
    bool holds(const Digest& digest) const;

    mutable std::shared_mutex mutex_;
    std::array<Digest, CAPACITY> digests_{};
    size_t count_ = 0;
    size_t next_ = 0;  // the slot the next digest takes
};

}  // namespace plumo::api::handlers
