#pragma once

#include "http/message.hpp"

namespace plumo::api::auth {

// Counts one basic auth refusal (see Refusal) and answers it: 401 with "WWW-Authenticate: Basic"
// and the plain text "Unauthorized" and a line feed, as the exporters that share the web
// configuration file do.
http::Response unauthorized();

// Counts one request shed without a credential check (Refusal::basic_auth_shed) and answers
// it: 503 with "Retry-After: 1" and the plain text "Service Unavailable" and a line feed. The
// checks are busy, which says nothing of this client's credentials: it may ask again.
http::Response checks_overloaded();

}  // namespace plumo::api::auth
