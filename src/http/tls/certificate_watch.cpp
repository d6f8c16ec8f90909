#include "http/tls/certificate_watch.hpp"

#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include "http/tls/server_context.hpp"

namespace plumo::http::tls {

// What a file looks like from outside: a rotation changes at least one of these. (Outside
// the anonymous namespace, since the watch's state holds some.)
struct FileStamp {
    int error = 0;  // errno when the file cannot be looked at
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;  // also moves on chmod and chown

    bool operator==(const FileStamp&) const = default;
};

namespace {

int64_t nanoseconds(const timespec& t) {
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

FileStamp stamp(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return FileStamp{.error = errno};
    return FileStamp{.device = info.st_dev,
                     .inode = info.st_ino,
                     .size = info.st_size,
                     .modified_ns = nanoseconds(info.st_mtim),
                     .changed_ns = nanoseconds(info.st_ctim)};
}

std::vector<FileStamp> stamp_files(const TlsServerConfig& config) {
    std::vector<FileStamp> stamps = {stamp(config.cert_file), stamp(config.key_file)};
    if (!config.client_ca_file.empty()) stamps.push_back(stamp(config.client_ca_file));
    return stamps;
}

}  // namespace

struct CertificateWatch::State {
    State(boost::asio::io_context& io, TlsServerConfig config, bool http2, FailureReport report,
          std::chrono::milliseconds interval)
        : config(std::move(config)),
          http2(http2),
          interval(interval),
          report(std::move(report)),
          timer(io) {}

    const TlsServerConfig config;
    const bool http2;
    const std::chrono::milliseconds interval;

    // One check at a time; the fields below belong to the checks.
    std::mutex check_mutex;
    FailureReport report;
    boost::asio::steady_timer timer;
    bool stopped = false;
    std::vector<FileStamp> checked;  // the files as the last check saw them
    bool failing = false;            // the last check's context did not build
    bool reported = false;           // and that was reported

    mutable std::mutex current_mutex;
    std::shared_ptr<boost::asio::ssl::context> current;

    // With check_mutex held.
    void check() {
        std::vector<FileStamp> now = stamp_files(config);
        bool changed = now != checked;
        if (!changed && !failing) return;
        // Stamped before reading: a write that lands while the context is built changes the
        // stamps again, and the next check builds once more.
        checked = std::move(now);
        auto built = build_server_context(config, http2);
        if (built) {
            std::lock_guard lock(current_mutex);
            current = std::move(*built);
            failing = false;
            reported = false;
            return;
        }
        if (changed) {
            // Perhaps a rotation half done: the next check tells.
            failing = true;
            reported = false;
            return;
        }
        if (!reported && report) {
            reported = true;
            report(built.error());
        }
    }

    // With check_mutex held.
    void arm(const std::shared_ptr<State>& self) {
        timer.expires_after(interval);
        timer.async_wait([weak = std::weak_ptr<State>(self)](const boost::system::error_code& ec) {
            if (ec) return;
            std::shared_ptr<State> state = weak.lock();
            if (!state) return;
            std::lock_guard lock(state->check_mutex);
            if (state->stopped) return;
            state->check();
            state->arm(state);
        });
    }
};

util::Result<CertificateWatch, std::string> CertificateWatch::start(
    boost::asio::io_context& io, TlsServerConfig config, bool http2, FailureReport report,
    std::chrono::milliseconds interval) {
    auto state = std::make_shared<State>(io, std::move(config), http2, std::move(report), interval);
    std::lock_guard lock(state->check_mutex);
    state->checked = stamp_files(state->config);
    auto built = build_server_context(state->config, http2);
    if (!built) return std::move(built).take_error();
    state->current = std::move(*built);
    state->arm(state);
    return CertificateWatch(state);
}

CertificateWatch::~CertificateWatch() {
    if (!state_) return;
    std::lock_guard lock(state_->check_mutex);
    state_->stopped = true;
    state_->report = nullptr;
    state_->timer.cancel();
}

std::shared_ptr<boost::asio::ssl::context> CertificateWatch::current() const {
    std::lock_guard lock(state_->current_mutex);
    return state_->current;
}

void CertificateWatch::check_now() {
    std::lock_guard lock(state_->check_mutex);
    if (!state_->stopped) state_->check();
}

}  // namespace plumo::http::tls
