#include <algorithm>

#include "api/handlers/credential_check.hpp"
#include "api/handlers/handlers.hpp"
#include "api/handlers/metrics.hpp"
#include "api/handlers/notfound.hpp"
#include "api/handlers/pages.hpp"
#include "api/handlers/root.hpp"

namespace plumo::api::handlers {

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

http::Response server_req(http::Request request, util::IpAddr client,
                          std::shared_ptr<const AllowList> allow_list) {
    if (!allow_list || !is_allowed(client, *allow_list)) {
        // The client gets its answer and no more: its connection ends with it.
        http::Response forbidden = page_response(403, HTML_DATA());
        forbidden.last = true;
        return forbidden;
    }
    if (request.method == "GET") {
        std::optional<std::string_view> path = route_path(request.target);
        if (path == "/") return root::handler(std::move(request));
        if (path == "/metrics") return metrics::handler(std::move(request));
    }
    return notfound::handler(std::move(request));
}

http::ServiceFactory service_factory(std::shared_ptr<const AllowList> allow_list,
                                     BasicAuthSource basic_auth, std::shared_ptr<CheckPool> pool,
                                     RateLimitSource rate_limit) {
    if (basic_auth && !pool) pool = CheckPool::shared();
    return [allow_list = std::move(allow_list), basic_auth = std::move(basic_auth),
            pool = std::move(pool),
            rate_limit = std::move(rate_limit)](const util::IpAddr& client) -> http::Service {
        // A connection's client never changes, nor does the list: whether it is refused is
        // settled once.
        const bool allowed = allow_list && is_allowed(client, *allow_list);
        // Each request takes one more reference to the list, for as long as it is handled.
        Route route = [client, allow_list](http::Request request) {
            return server_req(std::move(request), client, allow_list);
        };
        // In this order: the allow-list, then the rate limit, then the credentials, then the
        // route.
        return [allowed, basic_auth, pool, rate_limit, route = std::move(route)](
                   http::Request request, http::Deferral& deferral) -> http::Answer {
            // A refused client gets server_req's 403, whatever it sends.
            if (!allowed) return route(std::move(request));
            // After the allow-list, so that no outsider can spend an allowed scraper's tokens;
            // before the credentials, so that a flood is turned away without checks.
            std::shared_ptr<RateLimit> limit = rate_limit ? rate_limit() : nullptr;
            if (limit && !limit->take()) return too_many_requests();
            std::shared_ptr<const BasicAuth> auth = basic_auth ? basic_auth() : nullptr;
            if (auth && auth->enabled()) {
                return admit(std::move(auth), *pool, std::move(request), deferral, route);
            }
            return route(std::move(request));
        };
    };
}

http::ServiceFactory service_factory(std::shared_ptr<const AllowList> allow_list,
                                     std::shared_ptr<const BasicAuth> basic_auth) {
    if (!basic_auth || !basic_auth->enabled())
        return service_factory(std::move(allow_list), {}, {});
    return service_factory(
        std::move(allow_list), [basic_auth = std::move(basic_auth)] { return basic_auth; },
        CheckPool::shared());
}

}  // namespace plumo::api::handlers
