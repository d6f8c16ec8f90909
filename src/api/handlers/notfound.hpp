#pragma once

#include <memory>
#include <string>

#include "http/message.hpp"

namespace plumo::api::handlers::notfound {

// "../static/notfound.html", read on first use and kept for the life of the process.
std::shared_ptr<const std::string> HTML_DATA();

// 404 with the not-found page.
http::Response handler(http::Request request);

}  // namespace plumo::api::handlers::notfound
