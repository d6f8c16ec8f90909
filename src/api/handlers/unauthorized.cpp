#include "api/handlers/unauthorized.hpp"

#include <memory>
#include <string>

#include "api/handlers/plain_text.hpp"
#include "api/handlers/refusal_counters.hpp"

namespace plumo::api::handlers {

http::Response unauthorized() {
    static const auto body = std::make_shared<const std::string>("Unauthorized\n");
    count_refusal(Refusal::basic_auth);
    return plain_text(401, {"WWW-Authenticate", "Basic"}, body);
}

}  // namespace plumo::api::handlers
