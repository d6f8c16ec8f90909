#pragma once

#include <memory>
#include <string>

#include "http/message.hpp"

namespace plumo::api::handlers::root {

// "../static/root.html", read on first use and kept for the life of the process.
std::shared_ptr<const std::string> HTML_DATA();

// 200 with the root page.
http::Response handler(http::Request request);

}  // namespace plumo::api::handlers::root
