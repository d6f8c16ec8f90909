#include "api/handlers/metrics.hpp"

#include "api/handlers/pages.hpp"
#include "errors/error.hpp"
#include "metrics/encoder.hpp"
#include "metrics/process_metrics.hpp"

namespace plumo::api::handlers::metrics {

std::shared_ptr<const std::string> HTML_DATA() {
    static const std::shared_ptr<const std::string> page = load_page("../static/badgateway.html");
    return page;
}

http::Response handler(http::Request) {
    plumo::metrics::update_process_metrics();
    return respond(plumo::metrics::registry());
}

http::Response respond(const plumo::metrics::Registry& registry) {
    std::string buffer;
    if (auto reason = plumo::metrics::encode(registry, buffer)) {
        errors::raise(logging::Target::http, errors::kind::MetricsEncode{{std::move(*reason)}});
        return page_response(502, HTML_DATA());
    }
    return http::Response{200,
                          {{"Content-Type", std::string(plumo::metrics::CONTENT_TYPE)}},
                          std::make_shared<const std::string>(std::move(buffer))};
}

}  // namespace plumo::api::handlers::metrics
