#include "api/handlers/rate_limit.hpp"

#include <algorithm>
#include <string>

#include "api/handlers/refusal_counters.hpp"

namespace plumo::api::handlers {

RateLimit::RateLimit(std::chrono::nanoseconds interval, int64_t burst)
    : interval_ns_(static_cast<double>(interval.count())),
      burst_(static_cast<double>(std::max<int64_t>(burst, 0))),
      tokens_(burst_),
      last_(Clock::now()) {}

bool RateLimit::take(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (now > last_) {
        double elapsed = static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count());
        tokens_ = std::min(burst_, tokens_ + elapsed / interval_ns_);
        last_ = now;
    }
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

http::Response too_many_requests() {
    static const auto body = std::make_shared<const std::string>("Too Many Requests\n");
    count_refusal(Refusal::rate_limit);
    http::Response response{429, {}, body};
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return response;
}

}  // namespace plumo::api::handlers
