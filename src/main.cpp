#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "allocator.hpp"
#include "api/endpoint.hpp"
#include "api/handlers/handlers.hpp"
#include "collector/libvirt/ticker.hpp"
#include "config/options.hpp"
#include "http/server.hpp"
#include "logging.hpp"
#include "loop_watchdog.hpp"
#include "metrics/build_info_gauge.hpp"
#include "panic.hpp"
#include "runtime.hpp"
#include "systemd_notify.hpp"
#include "util/descriptor_limit.hpp"
#include "util/ip.hpp"
#include "util/text.hpp"

namespace {

using plumo::Runtime;
using plumo::logging::Target;

// The endpoint as the web configuration file asks for it. A file that cannot be read or parsed,
// or whose certificates do not load, is a command-line error (exit 2), like any bad option.
plumo::api::Endpoint make_endpoint(Runtime& runtime,
                                   const plumo::options::ExporterOptions& options) {
    auto endpoint = plumo::api::Endpoint::make(runtime.io(), options.web_config_file);
    if (!endpoint) {
        plumo::options::exit_with_usage_error("web_config_file", *options.web_config_file,
                                              endpoint.error());
    }
    return std::move(endpoint).value();
}

// The one failure that the log cannot tell: it goes to standard error, and the process ends
// with status 70 like any other fatal error.
[[noreturn]] void exit_without_log(std::error_code ec) {
    std::error_code cwd_error;
    std::string cwd = std::filesystem::current_path(cwd_error).string();
    std::string where = cwd_error ? std::string("an unknown working directory")
                                  : "the working directory " + plumo::util::quote(cwd);
    std::string text = "error: cannot open the log file " +
                       plumo::util::quote(plumo::logging::LOG_FILE) + " from " + where + ": " +
                       ec.message() +
                       "\nThe service runs in the bin/ directory of its deploy tree and appends "
                       "to ../logs/exporter.log; it never creates that directory.\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    // The reason is on standard error once; there is no log to write a panic line to.
    ::_exit(plumo::EXIT_PANIC);
}

// Where the listener really is: the port the system chose when the options asked for 0.
plumo::util::SocketAddr bound_address(const boost::asio::ip::tcp::acceptor& acceptor,
                                      plumo::util::SocketAddr requested) {
    boost::system::error_code ec;
    auto local = acceptor.local_endpoint(ec);
    plumo::ensure(!ec, "cannot read the listener's address: " + ec.message());
    requested.port = local.port();
    return requested;
}

int run(Runtime& runtime, int argc, char** argv) {
    plumo::install_panic_hook();
    // The command line, the web configuration file it names included, is judged before the
    // log is opened: help and usage errors speak on standard output and standard error, and
    // need no deploy tree.
    plumo::options::ExporterOptions options = plumo::options::parse(argc, argv);
    plumo::api::Endpoint endpoint = make_endpoint(runtime, options);
    if (std::error_code ec = plumo::logging::setup_logging()) exit_without_log(ec);
    if (plumo::logging::enabled(plumo::logging::Level::info)) {
        plumo::logging::info(Target::plumo_exporter,
                             "Exporter Options: " + plumo::options::render(options));
    }
    for (const std::string& warning : endpoint.warnings()) {
        plumo::logging::warn(Target::http, plumo::util::escape_controls(warning));
    }
    plumo::metrics::register_build_info();
    auto amqp_endpoints = plumo::options::gen_amqp_endpoints(options);
    std::string libvirt_uri = plumo::options::gen_libvirt_uri(options);
    plumo::collector::libvirt::ticker(std::move(amqp_endpoints), std::move(libvirt_uri),
                                      options.libvirt_ticker, options.amqp_retry_max,
                                      options.amqp_retry_interval,
                                      {.forget_gone_after = options.forget_gone_after,
                                       .missed_ticks = options.missed_ticks,
                                       .collection = options.collection,
                                       .helper_refresh = options.helper_refresh});

    auto allow_list =
        std::make_shared<const plumo::api::handlers::AllowList>(std::move(options.allow_addr));
    auto bound = plumo::http::bind_listener(runtime.io(), options.listen_addr);
    if (!bound) {
        plumo::panic("error binding to " + options.listen_addr.text() + ": " + bound.error());
    }
    auto& acceptor = *bound;
    if (plumo::logging::enabled(plumo::logging::Level::info)) {
        plumo::logging::info(Target::plumo_exporter,
                             std::string("Listening on ") +
                                 (endpoint.tls() ? "https://" : "http://") +
                                 bound_address(acceptor, options.listen_addr).text());
    }
    // Connections queue on the bound listener from here on: systemd may count the service up,
    // and watch that its event loops keep answering.
    plumo::systemd::notify_ready();
    std::optional<plumo::LoopWatchdog> watchdog;
    if (auto interval = plumo::systemd::watchdog_interval()) {
        watchdog.emplace(std::vector(runtime.loops().begin(), runtime.loops().end()),
                         std::chrono::duration_cast<std::chrono::milliseconds>(*interval / 2),
                         plumo::systemd::notify_watchdog);
    }
    auto served =
        plumo::http::serve(runtime.loops(), acceptor, endpoint.service_factory(allow_list),
                           endpoint.settings(allow_list));
    if (!served) {
        plumo::logging::error(Target::plumo_exporter, "a server error occurred: " + served.error());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    plumo::tune_allocator();
    ::signal(SIGPIPE, SIG_IGN);
    plumo::util::raise_descriptor_limit();
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 101;
    }
    int status = run(*runtime, argc, argv);
    runtime->shutdown();
    // The collection task and the sender still run on threads of their own; ending here
    // skips the destruction of statics they use. Every log line is already flushed.
    std::fflush(nullptr);
    ::_exit(status);
}
