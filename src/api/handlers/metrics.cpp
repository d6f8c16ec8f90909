#include "api/handlers/metrics.hpp"

#include "api/handlers/pages.hpp"
#include "errors/report.hpp"
#include "http/accept_encoding.hpp"
#include "metrics/encoder.hpp"
#include "metrics/process_metrics.hpp"

namespace plumo::api::handlers::metrics {

std::shared_ptr<const std::string> HTML_DATA() {
    static const std::shared_ptr<const std::string> page = load_page("../static/badgateway.html");
    return page;
}

http::Response handler(http::Request request) {
    plumo::metrics::update_process_metrics();
    return respond(plumo::metrics::exposition(), http::admits_gzip(request.accept_encoding));
}

http::Response respond(plumo::metrics::Exposition& exposition, bool gzip) {
    auto page = exposition.page();
    if (!page) {
        errors::report(errors::Error(errors::kind::MetricsEncode{{std::move(page).take_error()}}));
        return page_response(502, HTML_DATA());
    }
    http::Response response{200, {}, {}};
    // Room for all three up front: growing the vector on the way draws g++ 12's false
    // out-of-bounds reports at -O3.
    response.headers.reserve(3);
    response.headers.emplace_back("Content-Type", std::string(plumo::metrics::CONTENT_TYPE));
    if (gzip) {
        response.headers.emplace_back("Content-Encoding", "gzip");
        // A cache between scraper and service must not hand the gzip form to a client that did
        // not ask for it. The plain answer keeps its one header: it suits every client.
        response.headers.emplace_back("Vary", "Accept-Encoding");
    }
    const std::shared_ptr<const plumo::metrics::Page>& shared = *page;
    response.body = http::Body(shared, gzip ? shared->gzip() : shared->plain());
    return response;
}

}  // namespace plumo::api::handlers::metrics
