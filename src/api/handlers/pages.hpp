#pragma once

#include <memory>
#include <string>

#include "http/message.hpp"

namespace plumo::api::handlers {

// Reads a page file whole, relative to the working directory. A page that cannot be read or
// is not valid UTF-8 is a fatal internal error: the pages are deployed with the program.
std::shared_ptr<const std::string> load_page(const char* path);

// A response with a fixed status, no header of ours, and the page as its body.
http::Response page_response(unsigned status, std::shared_ptr<const std::string> page);

}  // namespace plumo::api::handlers
