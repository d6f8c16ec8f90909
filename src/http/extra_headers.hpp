#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace plumo::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// `service` with `headers` added to every response it gives, at once or later.
Service with_extra_headers(Service service, std::shared_ptr<const Headers> headers);

}  // namespace plumo::http
