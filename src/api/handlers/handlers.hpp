#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth/basic_auth.hpp"
#include "api/auth/check_pool.hpp"
#include "api/handlers/rate_limit.hpp"
#include "http/message.hpp"
#include "util/ip.hpp"

namespace plumo::api::handlers {

// The client addresses admitted to the endpoint, in command-line order. Never changed after
// start-up, so connections share it without a lock.
using AllowList = std::vector<util::IpAddr>;

// "../static/forbidden.html", answered to every client outside the allow-list.
std::shared_ptr<const std::string> HTML_DATA();

// The path a request target is routed by: the path of the origin or absolute form without
// its query, "/" when empty; none for the authority and asterisk forms. Compared as sent:
// nothing is decoded or normalised.
std::optional<std::string_view> route_path(std::string_view target);

// True when `client` equals an element of the list in family and bytes. An IPv4 address
// and its IPv4-mapped IPv6 form are different clients; an empty list admits nobody.
bool is_allowed(const util::IpAddr& client, const AllowList& allow_list);

// The basic auth in force, asked for at every request: a source that follows the web
// configuration file hands out a new BasicAuth when the users change. Null, or a BasicAuth
// without users, asks for no credentials.
using BasicAuthSource = std::function<std::shared_ptr<const auth::BasicAuth>()>;

// What the endpoint admits a request by. The sources are asked at every request, so that a
// change of the web configuration file reaches connections already open.
struct Admission {
    // None, or an empty list: nobody.
    std::shared_ptr<const AllowList> allow_list;
    // None, or a source that gives none: no limit.
    RateLimitSource rate_limit;
    // None, or users none: no credentials are asked.
    BasicAuthSource basic_auth;
    // Where the bcrypt checks run (see auth::admit); the process's pool when none is given.
    std::shared_ptr<auth::CheckPool> pool;
};

// The one request handler, which settles a request of `client` in this order: a client off the
// allow-list gets 403 and the forbidden page, and its connection ends with it; then a request
// that finds no token of the rate limit gets 429; then, with basic auth that has users, one
// without the credentials of one of them gets 401 (see auth::admit, which may answer later
// through `deferral`); then GET "/" is the root page, GET "/metrics" the exposition, and
// anything else 404.
http::Answer server_req(http::Request request, const util::IpAddr& client,
                        const Admission& admission, http::Deferral& deferral);

// The same for an endpoint with an allow-list alone: every request is answered at once.
http::Response server_req(http::Request request, util::IpAddr client,
                          std::shared_ptr<const AllowList> allow_list);

// The endpoint's service for the transport: every request of a connection goes to server_req
// with the connection's client. The process's check pool starts its threads here when basic
// auth may ask for checks and no pool is given.
http::ServiceFactory service_factory(Admission admission);

// Whom a full listener sheds last (see http::ServerSettings::preferred): the clients of the
// allow-list.
std::function<bool(const util::IpAddr&)> shed_last(std::shared_ptr<const AllowList> allow_list);

}  // namespace plumo::api::handlers
