#pragma once

#include <functional>
#include <memory>

#include "api/auth/basic_auth.hpp"
#include "api/auth/check_pool.hpp"
#include "http/message.hpp"

namespace plumo::api::auth {

// What answers a request once it has passed the allow-list and its credentials.
using Route = std::function<http::Response(http::Request)>;

// Answers `request` by `route` when its credentials pass `auth`, else 401 (unauthorized()).
// What is settled without a bcrypt check is answered at once. A check runs on `pool` and the
// answer comes later; none is made, and the request is shed, when the pool's queue is full
// (503, see checks_overloaded()) or the connection may not wait for more answers (busy).
http::Answer admit(std::shared_ptr<const BasicAuth> auth, CheckPool& pool, http::Request request,
                   http::Deferral& deferral, const Route& route);

}  // namespace plumo::api::auth
