#pragma once

#include "http/message.hpp"

namespace plumo::api::auth {

// Counts one request shed without a credential check (Refusal::basic_auth_shed) and answers
// it: 503 with "Retry-After: 1" and the plain text "Service Unavailable" and a line feed. The
// checks are busy, which says nothing of this client's credentials: it may ask again.
http::Response checks_overloaded();

}  // namespace plumo::api::auth
