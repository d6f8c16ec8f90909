#include "api/handlers/unauthorized.hpp"

#include <memory>
#include <string>

#include "api/handlers/refusal_counters.hpp"

namespace plumo::api::handlers {

http::Response unauthorized() {
    static const auto body = std::make_shared<const std::string>("Unauthorized\n");
    count_refusal(Refusal::basic_auth);
    http::Response response{401, {}, body};
    response.headers.reserve(3);
    response.headers.emplace_back("WWW-Authenticate", "Basic");
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
}

}  // namespace plumo::api::handlers
