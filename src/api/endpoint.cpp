#include "api/endpoint.hpp"

#include "api/handlers/refusal_counters.hpp"
#include "http/tls/certificate_watch.hpp"
#include "logging.hpp"
#include "util/text.hpp"

namespace plumo::api {
namespace {

// A certificate, key or CA file that changed on disk and does not load: the endpoint goes on
// with the last good context, and says so once per broken state.
void reload_failed(const std::string& reason) {
    handlers::count_refusal(handlers::Refusal::tls_reload);
    logging::error(logging::Target::http,
                   "reload tls certificates failed, keeping the last good ones, error: " +
                       util::escape_controls(reason));
}

}  // namespace

util::Result<Endpoint, std::string> Endpoint::make(boost::asio::io_context& io,
                                                   const std::optional<http::WebConfig>& config) {
    Endpoint endpoint;
    if (!config) return endpoint;
    endpoint.basic_auth_ = std::make_shared<const handlers::BasicAuth>(config->basic_auth_users);
    endpoint.settings_.headers = config->http_server_config.headers;
    endpoint.settings_.connection.http2 = config->http_server_config.http2;
    if (config->tls_server_config) {
        auto watch = http::tls::CertificateWatch::start(
            io, *config->tls_server_config, config->http_server_config.http2, reload_failed);
        if (!watch) return watch.error();
        endpoint.certificates_ =
            std::make_shared<http::tls::CertificateWatch>(std::move(watch).value());
        endpoint.settings_.connection.tls_context = [certificates = endpoint.certificates_] {
            return certificates->current();
        };
    }
    return endpoint;
}

http::ServerSettings Endpoint::settings(
    std::shared_ptr<const handlers::AllowList> allow_list) const {
    http::ServerSettings settings = settings_;
    settings.preferred = [allow_list = std::move(allow_list)](const util::IpAddr& client) {
        return allow_list && handlers::is_allowed(client, *allow_list);
    };
    return settings;
}

http::ServiceFactory Endpoint::service_factory(
    std::shared_ptr<const handlers::AllowList> allow_list) const {
    return handlers::service_factory(std::move(allow_list), basic_auth_);
}

}  // namespace plumo::api
