#include "api/endpoint_policy.hpp"

#include "http/tls/server_context.hpp"

namespace plumo::api {

util::Result<std::shared_ptr<const EndpointPolicy>, PolicyFailure> make_policy(
    config::WebConfig config, const EndpointPolicy* previous) {
    const bool tls = config.tls_server_config.has_value();
    if (previous && tls != (previous->tls_context != nullptr)) {
        return PolicyFailure{PolicyFailure::Kind::file,
                             std::string("tls_server_config: the listener serves ") +
                                 (tls ? "clear text" : "TLS") +
                                 ", and turning TLS on or off takes a restart of the service"};
    }
    auto policy = std::make_shared<EndpointPolicy>();
    if (tls) {
        auto context = http::tls::build_server_context(*config.tls_server_config,
                                                       config.http_server_config.http2);
        if (!context) return PolicyFailure{PolicyFailure::Kind::certificates, context.error()};
        policy->tls_context = std::move(*context);
    }
    if (!config.basic_auth_users.empty()) {
        bool same = previous && previous->basic_auth &&
                    previous->config.basic_auth_users == config.basic_auth_users;
        policy->basic_auth = same
                                 ? previous->basic_auth
                                 : std::make_shared<const auth::BasicAuth>(config.basic_auth_users);
    }
    if (config.rate_limit.on()) {
        bool same =
            previous && previous->rate_limit && previous->config.rate_limit == config.rate_limit;
        policy->rate_limit = same ? previous->rate_limit
                                  : std::make_shared<handlers::RateLimit>(
                                        config.rate_limit.interval, config.rate_limit.burst);
    }
    policy->headers = std::make_shared<const Headers>(config.http_server_config.headers);
    policy->config = std::move(config);
    return std::shared_ptr<const EndpointPolicy>(std::move(policy));
}

}  // namespace plumo::api
