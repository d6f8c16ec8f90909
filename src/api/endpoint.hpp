#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/endpoint_policy.hpp"
#include "api/handlers/handlers.hpp"
#include "http/file_watch.hpp"
#include "http/server.hpp"
#include "util/result.hpp"

namespace plumo::api {

// What serving the endpoint takes besides the listener, from the web configuration file when
// one is given: the service of each connection (allow-list, rate limit, basic auth, routes)
// and the transport's settings (clear text or TLS, HTTP/2 or not, the extra response headers).
//
// The file is live for as long as the endpoint lives: it and the files it names are watched
// (http::FileWatch), and an edit that loads replaces the policy in force whole, which new
// connections and every new request read (users, rate limit), so that a user taken out of the
// file is refused at once on a connection kept open too. An edit that does not load keeps the
// last good configuration and is logged once (target "http") and counted: in
// "plumo_tls_reload_failed_total" when certificates, key or client authorities do not load,
// in "plumo_web_config_reload_failed_total" for anything else, among it an edit that would
// turn TLS on or off, which takes a restart. Warnings of an edit that loads are logged once.
class Endpoint {
  public:
    // Without a file: the plain endpoint. The error is why the file cannot be served, naming
    // the key and where it stands, quoting nothing from it.
    static util::Result<Endpoint, std::string> make(boost::asio::io_context& io,
                                                    const std::optional<std::string>& file,
                                                    http::FileWatch::Timing timing = {});

    // The service of each connection for the clients of `allow_list`.
    http::ServiceFactory service_factory(
        std::shared_ptr<const handlers::AllowList> allow_list) const;
    // The transport's settings; the clients of `allow_list` are preferred when connections
    // must be shed.
    http::ServerSettings settings(std::shared_ptr<const handlers::AllowList> allow_list) const;
    bool tls() const { return tls_; }
    // What the file as loaded at the start asks for that an operator may not expect, one
    // message for a WARN line each.
    const std::vector<std::string>& warnings() const { return warnings_; }
    // The policy in force; none without a file.
    std::shared_ptr<const EndpointPolicy> policy() const;

  private:
    struct Live;
    // Loads the file again and puts it in force when it loads.
    static http::FileWatch::Outcome reload(Live& live);

    std::shared_ptr<Live> live_;
    std::shared_ptr<http::FileWatch> watch_;
    bool tls_ = false;
    std::vector<std::string> warnings_;
};

}  // namespace plumo::api
