#include "api/handlers/overloaded.hpp"

#include <memory>
#include <string>

#include "api/handlers/refusal_counters.hpp"

namespace plumo::api::handlers {

http::Response checks_overloaded() {
    static const auto body = std::make_shared<const std::string>("Service Unavailable\n");
    count_refusal(Refusal::basic_auth_shed);
    http::Response response{503, {}, body};
    response.headers.reserve(3);
    response.headers.emplace_back("Retry-After", "1");
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
}

}  // namespace plumo::api::handlers
