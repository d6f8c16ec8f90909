#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/result.hpp"
#include "pkg/ssh/deadline.hpp"
#include "pkg/ssh/handles.hpp"

namespace plumo::pkg::ssh {

using namespace std::chrono_literals;

// How to reach and trust a virtual router. The defaults are the fixed values of every router;
// tests hand in their own.
struct Params {
    uint16_t port = 3922;
    std::string user = "root";
    std::string key_path = "/root/.ssh/id_rsa.cloud";
    // Beside the key; "[host]:port" entries as ssh-keyscan -p writes them, hashed or not.
    std::string known_hosts_path = "/root/.ssh/known_hosts";
    // A router that does not answer must not stall the collection pass.
    std::chrono::milliseconds connect_timeout = 10s;
    // The session as a whole, counted from the start of the connect: connection, login, and
    // every command with all its output. A router that keeps answering, only slowly (a script
    // that prints a line now and then), must not hold the pass either.
    std::chrono::milliseconds total_timeout = 30s;
    size_t max_output = 64 << 20;  // bytes of standard output kept
};

// One open, authenticated SSH session to one appliance VM. Releasing it frees the session
// and then closes the TCP connection, without an SSH disconnect message. Separate sessions
// may be used on separate threads at once; one session is used by one thread at a time.
class SSH {
  public:
    // Connects, checks the host key and logs in with the key file (no pass phrase). Any
    // failure, running out of the session's total time-out included, is an SshConnect.
    static errors::Result<SSH> connect(std::string host, const Params& params = {});

    // Runs `command` through an "exec" request and returns its standard output, which must be
    // UTF-8; standard error is discarded. A failure, a non-zero exit status, an exit by a
    // signal, or a command that has not ended with all its output by the session's deadline
    // is an SshRunCommand.
    errors::Result<std::string> run_command(std::string_view command);

    const std::string& host() const { return host_; }

  private:
    SSH(std::string host, Session session, Deadline deadline, size_t max_output)
        : host_(std::move(host)),
          session_(std::move(session)),
          deadline_(deadline),
          max_output_(max_output) {}

    // The command's steps on `channel`, which the caller frees afterwards.
    errors::Result<std::string> run_on(ChannelPtr& channel, std::string_view command);

    std::string host_;
    Session session_;
    Deadline deadline_;
    size_t max_output_;
};

}  // namespace plumo::pkg::ssh
