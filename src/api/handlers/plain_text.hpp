#pragma once

#include <memory>
#include <string>
#include <utility>

#include "http/message.hpp"

namespace plumo::api::handlers {

// A refusal in plain text, as the exporters that share the web configuration file give it:
// `status`, `field` first (what the client should do), then the plain-text content type and
// "X-Content-Type-Options: nosniff", and `text` as the body.
http::Response plain_text(unsigned status, std::pair<std::string, std::string> field,
                          std::shared_ptr<const std::string> text);

}  // namespace plumo::api::handlers
