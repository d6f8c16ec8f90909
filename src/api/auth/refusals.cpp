#include "api/auth/refusals.hpp"

#include <memory>
#include <string>

#include "api/handlers/plain_text.hpp"
#include "api/handlers/refusal_counters.hpp"

namespace plumo::api::auth {

http::Response unauthorized() {
    static const auto body = std::make_shared<const std::string>("Unauthorized\n");
    handlers::count_refusal(handlers::Refusal::basic_auth);
    return handlers::plain_text(401, {"WWW-Authenticate", "Basic"}, body);
}

http::Response checks_overloaded() {
    static const auto body = std::make_shared<const std::string>("Service Unavailable\n");
    handlers::count_refusal(handlers::Refusal::basic_auth_shed);
    return handlers::plain_text(503, {"Retry-After", "1"}, body);
}

}  // namespace plumo::api::auth
