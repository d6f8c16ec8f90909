#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plumo::http {

// How often a FileWatch looks, and how long a change must hold still before it is loaded.
struct WatchTiming {
    std::chrono::milliseconds interval{std::chrono::seconds(1)};
    // 0: a change is loaded at the check that sees it.
    std::chrono::milliseconds settle{100};
};

// Keeps what is built from a few files in step with them, so that an edit or a certificate
// rotation needs no restart. Every `interval` (a second by default) a timer on the given
// io_context looks at the files (device, inode, size, modification and change times,
// following links). When they changed, the watch waits until they have stayed the same for
// `settle` (100 ms by default), so that a file is never taken while it is being written, and
// then calls `load`, which reads them again and, when they make a whole new state, puts it in
// force itself. `load` says which files it read (which may differ from the last time: a
// configuration file names others), and these are what the next checks look at.
//
// A load that fails leaves the last good state in force, and the failure is reported once per
// broken state: when the next check finds the files as they were and the load still fails. A
// rotation that writes a certificate and its key a moment apart is thus not reported, as long
// as it is over by the next check. While broken, every check loads again, so a cause outside
// the files (a directory's permissions, a shortage of descriptors) mends by itself.
//
// The watch reports nothing itself: a failed load hands back what reporting it does (a log
// line, a counter), which the watch calls at most once per broken state. `load` and that report
// run on an io_context thread, one at a time, must not throw, and must not destroy the watch.
class FileWatch {
  public:
    // What one load came to.
    struct Outcome {
        // The files it read, looked at by the next checks.
        std::vector<std::string> files;
        // Empty when the load put what it read in force; else reports the failure.
        std::function<void()> failure;
    };
    using Load = std::function<Outcome()>;

    using Timing = WatchTiming;

    // Watches `files`, which the caller has already loaded and put in force, and starts the
    // timer on `io`. The watch must be destroyed before `io`.
    FileWatch(boost::asio::io_context& io, std::vector<std::string> files, Load load,
              Timing timing = {});

    // Stops the timer: once it returns, no check runs and nothing is loaded or reported again
    // (a check under way is waited for).
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Looks at the files now, as the timer does (a reload asked for by a signal, a test).
    void check_now();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace plumo::http
