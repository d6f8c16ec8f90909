#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

namespace plumo::api::auth {

// User and password pairs whose bcrypt check has been made, so that the same pair costs that
// check (tens to hundreds of milliseconds) once and not at every request: those that passed,
// and apart from them those that did not. Only a SHA-256 digest of each pair and the hash it
// was checked against is kept: a changed hash no longer finds the pair. At most `capacity`
// pairs, the oldest making room for a new one; with a lifetime, a pair is forgotten that long
// after it was remembered. Lookups share a lock and never wait for one another; only
// remembering a pair takes it alone.
class RememberedPairs {
  public:
    using Digest = std::array<unsigned char, 32>;
    using Clock = std::chrono::steady_clock;

    // The digest of the three texts, each preceded by its length, so that no two different
    // triples are joined into the same bytes. None should the digest library fail.
    static std::optional<Digest> digest(std::string_view user, std::string_view password,
                                        std::string_view hash);

    explicit RememberedPairs(size_t capacity,
                             std::optional<Clock::duration> lifetime = std::nullopt);

    // True when this digest is remembered (and not yet forgotten at `now`). Every slot is
    // compared in full, in constant time, whether or not an earlier one matched.
    bool contains(const Digest& digest, Clock::time_point now = Clock::now()) const;

    // Remembers a digest as of `now`; remembering one still remembered keeps one.
    void remember(const Digest& digest, Clock::time_point now = Clock::now());

    size_t capacity() const { return capacity_; }

  private:
    struct Entry {
        Digest digest{};
        Clock::time_point at;
    };

    bool holds(const Digest& digest, Clock::time_point now) const;

    const size_t capacity_;
    const std::optional<Clock::duration> lifetime_;
    mutable std::shared_mutex mutex_;
    std::vector<Entry> entries_;
    size_t next_ = 0;  // the slot the next digest takes once all are used
};

}  // namespace plumo::api::auth
