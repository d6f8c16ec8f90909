#include "api/handlers/root.hpp"

#include "api/handlers/pages.hpp"

namespace plumo::api::handlers::root {

std::shared_ptr<const std::string> HTML_DATA() {
    static const std::shared_ptr<const std::string> page = load_page("../static/root.html");
    return page;
}

http::Response handler(http::Request) {
    return page_response(200, HTML_DATA());
}

}  // namespace plumo::api::handlers::root
