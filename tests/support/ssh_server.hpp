#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace plumo::testing {

// A private sshd on 127.0.0.1:port, started with scripts/sshd.sh in `dir` (host key, config,
// log, PID file) and stopped by its recorded PID when destroyed. Logins are accepted for the
// public keys in `authorized_keys`; `config` lines are appended to its sshd_config.
class SshServer {
  public:
    SshServer(std::filesystem::path dir, const std::string& authorized_keys,
              std::vector<std::string> config = {});
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const;
    // known_hosts lines for this server as ssh-keyscan prints them ("[127.0.0.1]:port ...").
    std::string scan_host_keys(bool hashed = false) const;

  private:
    std::filesystem::path dir_;
    uint16_t port_;
};

// Generates a key pair without pass phrase at `path` (and `path`.pub); returns the public line.
std::string make_key(const std::filesystem::path& path, const std::string& type);

}  // namespace plumo::testing
