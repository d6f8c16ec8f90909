#include "api/handlers/overloaded.hpp"

#include <memory>
#include <string>

#include "api/handlers/plain_text.hpp"
#include "api/handlers/refusal_counters.hpp"

namespace plumo::api::handlers {

http::Response checks_overloaded() {
    static const auto body = std::make_shared<const std::string>("Service Unavailable\n");
    count_refusal(Refusal::basic_auth_shed);
    return plain_text(503, {"Retry-After", "1"}, body);
}

}  // namespace plumo::api::handlers
