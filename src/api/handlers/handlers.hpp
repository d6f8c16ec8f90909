#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers/basic_auth.hpp"
#include "api/handlers/check_pool.hpp"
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

// The one request handler: 403 and the forbidden page for clients outside the allow-list,
// else GET "/" to the root page, GET "/metrics" to the exposition, anything else 404.
http::Response server_req(http::Request request, util::IpAddr client,
                          std::shared_ptr<const AllowList> allow_list);

// The basic auth in force, asked for at every request: a source that follows the web
// configuration file hands out a new BasicAuth when the users change. Null, or a BasicAuth
// without users, asks for no credentials.
using BasicAuthSource = std::function<std::shared_ptr<const BasicAuth>()>;

// The endpoint's service for the transport: the handler of each connection answers with
// server_req for that connection's client, and holds one reference to the allow-list. A client
// off the list gets its 403 whatever it sends. A client on the list is then held to the rate
// limit in force (429 without a token), and with basic auth that has users it must also send
// the credentials of one of them, or get 401 (see unauthorized()). The sources are asked at
// every request, so that a change reaches connections already open. The bcrypt checks run on
// `pool` (see admit()), the process's pool when none is given.
http::ServiceFactory service_factory(std::shared_ptr<const AllowList> allow_list,
                                     BasicAuthSource basic_auth, std::shared_ptr<CheckPool> pool,
                                     RateLimitSource rate_limit = {});

// The same with fixed users and no rate limit, checked on the process's pool
// (CheckPool::shared()), whose threads start here.
http::ServiceFactory service_factory(std::shared_ptr<const AllowList> allow_list,
                                     std::shared_ptr<const BasicAuth> basic_auth = nullptr);

}  // namespace plumo::api::handlers
