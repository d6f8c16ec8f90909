#include <algorithm>

#include "api/auth/credential_check.hpp"
#include "api/handlers/handlers.hpp"
#include "api/handlers/metrics.hpp"
#include "api/handlers/notfound.hpp"
#include "api/handlers/pages.hpp"
#include "api/handlers/root.hpp"

namespace plumo::api::handlers {
namespace {

// The client gets its answer and no more: its connection ends with it.
http::Response forbidden() {
    http::Response response = page_response(403, HTML_DATA());
    response.last = true;
    return response;
}

http::Response route(http::Request request) {
    if (request.method == "GET") {
        std::optional<std::string_view> path = route_path(request.target);
        if (path == "/") return root::handler(std::move(request));
        if (path == "/metrics") return metrics::handler(std::move(request));
    }
    return notfound::handler(std::move(request));
}

// Nothing that answers at once asks to answer later.
struct AtOnce final : http::Deferral {
    bool allowed() const override { return false; }
    std::shared_ptr<http::Later> defer() override { return nullptr; }
};

}  // namespace

std::shared_ptr<const std::string> HTML_DATA() {
    static const std::shared_ptr<const std::string> page = load_page("../static/forbidden.html");
    return page;
}

std::optional<std::string_view> route_path(std::string_view target) {
    std::string_view path;
    if (target.starts_with('/')) {
        path = target;
    } else {
        // Absolute form "scheme://authority/path?query"; anything else has no path.
        size_t scheme_end = target.find("://");
        if (scheme_end == std::string_view::npos) return std::nullopt;
        std::string_view rest = target.substr(scheme_end + 3);
        size_t path_start = rest.find_first_of("/?");
        path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    }
    path = path.substr(0, path.find('?'));
    return path.empty() ? std::string_view("/") : path;
}

bool is_allowed(const util::IpAddr& client, const AllowList& allow_list) {
    return std::find(allow_list.begin(), allow_list.end(), client) != allow_list.end();
}

http::Answer server_req(http::Request request, const util::IpAddr& client,
                        const Admission& admission, http::Deferral& deferral) {
    if (!admission.allow_list || !is_allowed(client, *admission.allow_list)) return forbidden();
    // After the allow-list, so that no outsider can spend an allowed scraper's tokens; before
    // the credentials, so that a flood is turned away without checks.
    std::shared_ptr<RateLimit> limit = admission.rate_limit ? admission.rate_limit() : nullptr;
    if (limit && !limit->take()) return too_many_requests();
    std::shared_ptr<const auth::BasicAuth> users =
        admission.basic_auth ? admission.basic_auth() : nullptr;
    if (users && users->enabled()) {
        return auth::admit(std::move(users), *admission.pool, std::move(request), deferral, route);
    }
    return route(std::move(request));
}

http::Response server_req(http::Request request, util::IpAddr client,
                          std::shared_ptr<const AllowList> allow_list) {
    AtOnce at_once;
    return server_req(std::move(request), client, Admission{std::move(allow_list)}, at_once)
        .response;
}

http::ServiceFactory service_factory(Admission admission) {
    if (admission.basic_auth && !admission.pool) admission.pool = auth::CheckPool::shared();
    auto shared = std::make_shared<const Admission>(std::move(admission));
    return [shared](const util::IpAddr& client) -> http::Service {
        return [shared, client](http::Request request, http::Deferral& deferral) {
            return server_req(std::move(request), client, *shared, deferral);
        };
    };
}

std::function<bool(const util::IpAddr&)> shed_last(std::shared_ptr<const AllowList> allow_list) {
    return [allow_list = std::move(allow_list)](const util::IpAddr& client) {
        return allow_list && is_allowed(client, *allow_list);
    };
}

}  // namespace plumo::api::handlers
