#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plumo::testing {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

struct ProcessResult {
    int exit_status = -1;  // -1 when killed by a signal or timed out
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs argv[0] (searched in PATH) with stdin from /dev/null, collects both outputs, and
// kills it after `timeout`.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::filesystem::path& cwd = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// 127.0.0.1:port as a socket address; port 0 lets bind() choose one.
sockaddr_in loopback(uint16_t port = 0);

// A TCP port below 32768 on 127.0.0.1 that nothing listened on a moment ago, and that no other
// test process is handed while this one lives.
uint16_t free_port();

// Claims `port` for this process's life among the test processes that claim theirs here: false
// when another one holds it. free_port and the broker's ports go through it.
bool reserve_port(uint16_t port);

// Whether 127.0.0.1:port can be bound right now.
bool bindable(uint16_t port);

// Polls until something accepts on 127.0.0.1:port or the deadline passes.
bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout);

// The records of a stretch of the service's log, one a line, each without its time stamp:
// "ERROR libvirt: run command ...".
std::vector<std::string> log_records(std::string_view text);

// Polls `done` every `period` until it holds; false if `timeout` passed first.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds period = std::chrono::milliseconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(period);
    }
    return true;
}

}  // namespace plumo::testing

namespace plumo::testing {

// The text of a gzip stream that is exactly one member; none when it is not valid gzip, or
// when anything follows the first member.
std::optional<std::string> gunzip(std::string_view member);

}  // namespace plumo::testing
