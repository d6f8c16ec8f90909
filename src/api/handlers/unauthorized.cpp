#include "api/handlers/unauthorized.hpp"

#include <memory>
#include <string>

#include "host_name.hpp"

namespace plumo::api::handlers {

plumo::metrics::CounterFamily& HTTP_BASIC_AUTH_FAILED_TOTAL() {
    static plumo::metrics::CounterFamily family("plumo_http_basic_auth_failed_total",
                                                "http basic auth failed total", {"HOST"});
    return family;
}

http::Response unauthorized() {
    static const auto body = std::make_shared<const std::string>("Unauthorized\n");
    HTTP_BASIC_AUTH_FAILED_TOTAL().with({host_name()}).increment();
    http::Response response{401, {}, body};
    response.headers.reserve(3);
    response.headers.emplace_back("WWW-Authenticate", "Basic");
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
}

}  // namespace plumo::api::handlers
