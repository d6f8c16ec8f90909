#include "http/file_watch.hpp"

#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>

namespace plumo::http {

// What a file looks like from outside: an edit or a rotation changes at least one of these.
// (Outside the anonymous namespace, since the watch's state holds some.)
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

std::vector<FileStamp> stamp_all(const std::vector<std::string>& files) {
    std::vector<FileStamp> stamps;
    stamps.reserve(files.size());
    for (const std::string& file : files) stamps.push_back(stamp(file));
    return stamps;
}

}  // namespace

struct FileWatch::State {
    State(boost::asio::io_context& io, std::vector<std::string> files, Load load, Timing timing)
        : load(std::move(load)), timing(timing), timer(io), files(std::move(files)) {
        loaded = stamp_all(this->files);
    }

    // One check at a time; everything here belongs to the checks.
    std::mutex mutex;
    Load load;
    const Timing timing;
    boost::asio::steady_timer timer;
    bool stopped = false;
    std::vector<std::string> files;                  // what the last load read
    std::vector<FileStamp> loaded;                   // and how they looked before it read them
    std::optional<std::vector<FileStamp>> settling;  // a change seen, not yet loaded
    std::function<void()> failure;                   // the last load's, while it stands
    bool reported = false;                           // and it was reported

    // With the mutex held.
    void check() {
        std::vector<FileStamp> now = stamp_all(files);
        bool changed = now != loaded;
        if (!changed && !failure) {
            settling.reset();
            return;
        }
        if (changed && timing.settle.count() > 0 && settling != now) {
            // Seen for the first time (or still moving): loaded once it holds still.
            settling = std::move(now);
            return;
        }
        settling.reset();
        // Stamped before reading: a write that lands while the files are read changes the
        // stamps again, and a later check loads once more.
        loaded = std::move(now);
        Outcome outcome = load();
        if (outcome.files != files) {
            files = std::move(outcome.files);
            // Other files now: the next check sees them as changed and loads them once more,
            // with stamps taken before reading.
            loaded.clear();
        }
        if (!outcome.failure) {
            failure = nullptr;
            reported = false;
            return;
        }
        failure = std::move(outcome.failure);
        if (changed) {
            // Perhaps a rotation half done: the next check tells.
            reported = false;
            return;
        }
        if (!reported) {
            reported = true;
            failure();
        }
    }

    // With the mutex held.
    void arm(const std::shared_ptr<State>& self) {
        timer.expires_after(settling ? timing.settle : timing.interval);
        timer.async_wait([weak = std::weak_ptr<State>(self)](const boost::system::error_code& ec) {
            if (ec) return;
            std::shared_ptr<State> state = weak.lock();
            if (!state) return;
            std::lock_guard lock(state->mutex);
            if (state->stopped) return;
            state->check();
            state->arm(state);
        });
    }
};

FileWatch::FileWatch(boost::asio::io_context& io, std::vector<std::string> files, Load load,
                     Timing timing)
    : state_(std::make_shared<State>(io, std::move(files), std::move(load), timing)) {
    std::lock_guard lock(state_->mutex);
    state_->arm(state_);
}

FileWatch::~FileWatch() {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->load = nullptr;
    state_->failure = nullptr;
    state_->timer.cancel();
}

void FileWatch::check_now() {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopped) state_->check();
}

}  // namespace plumo::http
