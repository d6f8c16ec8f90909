#pragma once

#include "http/message.hpp"

namespace plumo::api::auth {

// Counts one basic auth refusal (see Refusal) and answers it: 401 with "WWW-Authenticate: Basic"
// and the plain text "Unauthorized" and a line feed, as the exporters that share the web
// configuration file do.
http::Response unauthorized();

}  // namespace plumo::api::auth
