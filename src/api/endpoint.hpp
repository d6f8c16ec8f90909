#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

#include "api/handlers/basic_auth.hpp"
#include "api/handlers/handlers.hpp"
#include "http/server.hpp"
#include "http/web_config.hpp"
#include "util/result.hpp"

namespace plumo::http::tls {
class CertificateWatch;
}

namespace plumo::api {

// What serving the endpoint takes besides the listener, built from the web configuration file
// when one is given: the service of each connection (allow-list, then basic auth, then routes)
// and the transport's settings (clear text or TLS, HTTP/2 or not, the extra response headers).
// Under TLS it keeps the certificates in step with their files for as long as it lives; a
// replacement that does not load keeps the last good one and is logged once (target "http") and
// counted in "plumo_tls_reload_failed_total".
class Endpoint {
  public:
    // The error names the file and why it cannot be served (a certificate or key that does
    // not load, a key that does not match).
    static util::Result<Endpoint, std::string> make(boost::asio::io_context& io,
                                                    const std::optional<http::WebConfig>& config);

    // The service of each connection for the clients of `allow_list`.
    http::ServiceFactory service_factory(
        std::shared_ptr<const handlers::AllowList> allow_list) const;
    // The transport's settings; the clients of `allow_list` are preferred when connections
    // must be shed.
    http::ServerSettings settings(std::shared_ptr<const handlers::AllowList> allow_list) const;
    bool tls() const { return certificates_ != nullptr; }

  private:
    std::shared_ptr<const handlers::BasicAuth> basic_auth_;
    http::ServerSettings settings_;
    std::shared_ptr<http::tls::CertificateWatch> certificates_;
};

}  // namespace plumo::api
