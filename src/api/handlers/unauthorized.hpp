#pragma once

#include "http/message.hpp"
#include "metrics/registry.hpp"

namespace plumo::api::handlers {

// "plumo_http_basic_auth_failed_total", label HOST: requests refused for want of valid basic
// auth credentials. Created at the first refusal, as the failure counters are at their first
// failure. Refusals are counted and never logged: a client that keeps sending bad credentials
// must not fill the log.
plumo::metrics::CounterFamily& HTTP_BASIC_AUTH_FAILED_TOTAL();

// Counts one refusal and answers it: 401 with "WWW-Authenticate: Basic" and the plain text
// "Unauthorized" and a line feed, as the exporters that share the web configuration file do.
http::Response unauthorized();

}  // namespace plumo::api::handlers
