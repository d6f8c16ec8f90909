#pragma once

#include <array>
#include <string_view>

#include "metrics/family_def.hpp"

namespace plumo::api::handlers {

// The endpoint's own refusals, beside the failure counters of the outside world, label HOST.
// Each family is created at its first count, as the failure counters are at their first failure.
enum class Refusal {
    // Requests answered 401 for want of valid basic auth credentials. Counted, never logged: a
    // client that keeps sending bad credentials must not fill the log.
    basic_auth,
    // Requests with credentials to check that were turned away without a check, answered 503
    // (the checks' queue was full) or refused as an HTTP/2 stream (REFUSED_STREAM: the
    // connection already had as many waiting as it may). Apart from the refusals above: the
    // credentials may well be right, and it is the checks' capacity that a count here tells
    // of. Counted, never logged, like them.
    basic_auth_shed,
    // Requests answered 429 because the rate limit of the web configuration file had no token
    // left. Counted, never logged.
    rate_limit,
};

inline constexpr std::string_view HOST_LABEL[] = {"HOST"};
inline constexpr std::array<plumo::metrics::FamilyDef, 3> REFUSAL_FAMILIES = {{
    {"plumo_http_basic_auth_failed_total", "http basic auth failed total", HOST_LABEL},
    {"plumo_http_basic_auth_shed_total", "http basic auth shed total", HOST_LABEL},
    {"plumo_http_rate_limited_total", "http rate limited total", HOST_LABEL},
}};

// Adds one to the counter of `refusal` under this host.
void count_refusal(Refusal refusal);

}  // namespace plumo::api::handlers
