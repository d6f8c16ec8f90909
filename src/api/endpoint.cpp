#include "api/endpoint.hpp"

#include <algorithm>
#include <mutex>

#include "api/reload_counters.hpp"
#include "logging.hpp"
#include "util/text.hpp"

namespace plumo::api {

struct Endpoint::Live {
    Live(std::string path, std::shared_ptr<const EndpointPolicy> first)
        : path(std::move(path)), policy(std::move(first)) {}

    std::shared_ptr<const EndpointPolicy> current() const {
        std::lock_guard lock(mutex);
        return policy;
    }
    void put(std::shared_ptr<const EndpointPolicy> next) {
        std::lock_guard lock(mutex);
        policy.swap(next);
    }

    const std::string path;

  private:
    // A lock rather than std::atomic<std::shared_ptr>: libstdc++ 12's load releases its inner
    // lock with relaxed order, which ThreadSanitizer reports as a race with the next store.
    mutable std::mutex mutex;
    // Never null.
    std::shared_ptr<const EndpointPolicy> policy;
};

namespace {

// An edit that does not load: the endpoint goes on with the last good configuration, and says
// so once per broken state.
void report(const PolicyFailure& failure) {
    std::string reason = util::escape_controls(failure.reason);
    if (failure.kind == PolicyFailure::Kind::certificates) {
        count_reload_failure(ReloadFailure::tls);
        logging::error(
            logging::Target::http,
            "reload tls certificates failed, keeping the last good ones, error: " + reason);
        return;
    }
    count_reload_failure(ReloadFailure::web_config);
    logging::error(logging::Target::http,
                   "reload web configuration file failed, keeping the last good configuration, "
                   "error: " +
                       reason);
}

// The warnings of a configuration just put in force that the one before did not have.
void warn_of_new(const std::vector<std::string>& now, const std::vector<std::string>& before) {
    for (const std::string& warning : now) {
        if (std::find(before.begin(), before.end(), warning) != before.end()) continue;
        logging::warn(logging::Target::http, util::escape_controls(warning));
    }
}

std::vector<std::string> files_of(const std::string& path, const config::WebConfig& config) {
    std::vector<std::string> files = {path};
    std::vector<std::string> named = config.named_files();
    files.insert(files.end(), named.begin(), named.end());
    return files;
}

}  // namespace

util::Result<Endpoint, std::string> Endpoint::make(boost::asio::io_context& io,
                                                   const std::optional<std::string>& file,
                                                   http::FileWatch::Timing timing) {
    Endpoint endpoint;
    if (!file) return endpoint;
    auto loaded = config::load_web_config(*file);
    if (!loaded) return config::describe(loaded.error());
    std::vector<std::string> files = files_of(*file, *loaded);
    auto made = make_policy(std::move(loaded).value());
    if (!made) return made.error().reason;
    endpoint.tls_ = (*made)->tls_context != nullptr;
    endpoint.warnings_ = (*made)->config.warnings;
    auto live = std::make_shared<Live>(*file, std::move(made).value());
    endpoint.watch_ = std::make_shared<http::FileWatch>(
        io, std::move(files), [live] { return reload(*live); }, timing);
    endpoint.live_ = std::move(live);
    return endpoint;
}

http::FileWatch::Outcome Endpoint::reload(Live& live) {
    std::shared_ptr<const EndpointPolicy> previous = live.current();
    auto loaded = config::load_web_config(live.path);
    if (!loaded) {
        PolicyFailure failure{PolicyFailure::Kind::file, config::describe(loaded.error())};
        // Nothing new is named: the files in force stay watched.
        return {files_of(live.path, previous->config), [failure] { report(failure); }};
    }
    std::vector<std::string> files = files_of(live.path, *loaded);
    auto made = make_policy(std::move(loaded).value(), previous.get());
    if (!made) return {std::move(files), [failure = made.error()] { report(failure); }};
    warn_of_new((*made)->config.warnings, previous->config.warnings);
    live.put(std::move(made).value());
    return {std::move(files), nullptr};
}

std::shared_ptr<const EndpointPolicy> Endpoint::policy() const {
    return live_ ? live_->current() : nullptr;
}

http::ServerSettings Endpoint::settings(
    std::shared_ptr<const handlers::AllowList> allow_list) const {
    http::ServerSettings settings;
    settings.preferred = handlers::shed_last(std::move(allow_list));
    if (!live_) return settings;
    if (tls_) {
        settings.connection.tls_context = [live = live_] { return live->current()->tls_context; };
        // The context in force chooses HTTP/2 or not by ALPN: it is made again with the file.
        settings.connection.http2 = true;
    } else {
        settings.connection.http2_now = [live = live_] {
            return live->current()->config.http_server_config.http2;
        };
    }
    settings.headers_now = [live = live_] { return live->current()->headers; };
    return settings;
}

http::ServiceFactory Endpoint::service_factory(
    std::shared_ptr<const handlers::AllowList> allow_list) const {
    if (!live_) return handlers::service_factory({std::move(allow_list)});
    return handlers::service_factory({
        .allow_list = std::move(allow_list),
        .rate_limit = [live = live_] { return live->current()->rate_limit; },
        .basic_auth = [live = live_] { return live->current()->basic_auth; },
    });
}

}  // namespace plumo::api
