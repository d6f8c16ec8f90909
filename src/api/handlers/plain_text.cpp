#include "api/handlers/plain_text.hpp"

namespace plumo::api::handlers {

http::Response plain_text(unsigned status, std::pair<std::string, std::string> field,
                          std::shared_ptr<const std::string> text) {
    http::Response response{status, {}, std::move(text)};
    response.headers.reserve(3);
    response.headers.push_back(std::move(field));
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
}

}  // namespace plumo::api::handlers
