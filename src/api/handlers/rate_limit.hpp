#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "http/message.hpp"

namespace plumo::api::handlers {

// The endpoint's rate limit (rate_limit in the web configuration file): one token bucket for
// every request of every client that the allow-list admits. It holds `burst` tokens and starts
// full; a token comes back every `interval`, fractions of one adding up; a request takes one,
// and one that finds none is answered 429 (see too_many_requests) and takes nothing. Shared by
// every connection; safe from any thread.
class RateLimit {
  public:
    using Clock = std::chrono::steady_clock;

    // `interval` must be above 0; a burst of 0 or less holds no token at all.
    RateLimit(std::chrono::nanoseconds interval, int64_t burst);

    // True when a token was taken at `now` (the present by default).
    bool take(Clock::time_point now = Clock::now());

  private:
    const double interval_ns_;
    const double burst_;
    std::mutex mutex_;
    double tokens_;
    Clock::time_point last_;
};

// The rate limit in force, asked for at every request (the web configuration file may change
// it); none, or a source that gives none, is no limit.
using RateLimitSource = std::function<std::shared_ptr<RateLimit>()>;

// 429 with a short text. Counted, never logged: a client that asks too often must not fill
// the log.
http::Response too_many_requests();

}  // namespace plumo::api::handlers
