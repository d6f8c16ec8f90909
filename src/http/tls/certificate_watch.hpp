#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/web_config.hpp"
#include "util/result.hpp"

namespace plumo::http::tls {

// Keeps the endpoint's TLS context in step with its files, so that a certificate rotation
// needs no restart. Every `interval` (a second by default) a timer on the given io_context
// looks at cert_file, key_file and client_ca_file (device, inode, size, modification and
// change times, following links); when they changed, a new context is built from them and
// new connections get it from current(). A context that does not build keeps the last good
// one in place, and the failure is reported once per broken state: when the next check finds
// the files as they were and the context still does not build. A rotation that writes the
// certificate and the key a few milliseconds apart is thus not reported, as long as it is
// over by the next check. While broken, every check tries again, so a cause outside the
// files (a directory's permissions, a shortage of descriptors) mends by itself.
//
// The transport reports nothing itself: `report` gets the reason (naming the file and
// OpenSSL's reason) and is wired by the caller to a log line and a counter. It runs on an
// io_context thread, must not throw, and must not destroy the watch.
class CertificateWatch {
  public:
    using FailureReport = std::function<void(const std::string& reason)>;

    // Builds the first context from `config` (its failure is the error: nothing is watched
    // then) and starts the timer on `io`. The watch must be destroyed before `io`.
    static util::Result<CertificateWatch, std::string> start(
        boost::asio::io_context& io, TlsServerConfig config, bool http2, FailureReport report,
        std::chrono::milliseconds interval = std::chrono::seconds(1));

    // Stops the timer: once it returns, no check runs and `report` is not called again
    // (a check under way is waited for).
    ~CertificateWatch();
    CertificateWatch(CertificateWatch&&) noexcept = default;
    CertificateWatch& operator=(CertificateWatch&&) = delete;
    CertificateWatch(const CertificateWatch&) = delete;
    CertificateWatch& operator=(const CertificateWatch&) = delete;

    // The context for a new connection, which keeps it for its life. Safe from any thread.
    std::shared_ptr<boost::asio::ssl::context> current() const;

    // Looks at the files now, as the timer does (a reload asked for by a signal, a test).
    void check_now();

  private:
    struct State;
    explicit CertificateWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace plumo::http::tls
