#include "api/handlers/notfound.hpp"

#include "api/handlers/pages.hpp"

namespace plumo::api::handlers::notfound {

std::shared_ptr<const std::string> HTML_DATA() {
    static const std::shared_ptr<const std::string> page = load_page("../static/notfound.html");
    return page;
}

http::Response handler(http::Request) {
    return page_response(404, HTML_DATA());
}

}  // namespace plumo::api::handlers::notfound
