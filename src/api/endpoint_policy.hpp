#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/auth/basic_auth.hpp"
#include "api/handlers/rate_limit.hpp"
#include "config/web_config.hpp"
#include "http/stream.hpp"
#include "util/result.hpp"

namespace plumo::api {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What one web configuration file in force serves by. Every request and every new connection
// reads the policy in force; an edit of the file replaces it whole, and nothing in it changes
// in place but what its parts remember (the users' checked pairs, the rate limit's tokens).
struct EndpointPolicy {
    // As loaded, for comparing the next edit with.
    config::WebConfig config;
    // None without users: no credentials are asked.
    std::shared_ptr<const auth::BasicAuth> basic_auth;
    // None: no limit.
    std::shared_ptr<handlers::RateLimit> rate_limit;
    // Added to every response of a new connection; never null.
    std::shared_ptr<const Headers> headers;
    // The context of new TLS connections; none: clear text.
    std::shared_ptr<http::TlsContext> tls_context;
};

// Why a configuration cannot be put in force: its certificates, key or client authorities do
// not load (certificates), or anything else (file). The reason quotes nothing of the file.
struct PolicyFailure {
    enum class Kind { file, certificates };
    Kind kind = Kind::file;
    std::string reason;
};

// The policy that `config` asks for. With `previous` (the policy in force), what the file has
// not changed is taken over rather than made again: the same users keep their BasicAuth and the
// pairs it remembers, the same rate limit its bucket. A listener cannot turn TLS on or off
// while it serves, so a config that would is refused then.
util::Result<std::shared_ptr<const EndpointPolicy>, PolicyFailure> make_policy(
    config::WebConfig config, const EndpointPolicy* previous = nullptr);

}  // namespace plumo::api
