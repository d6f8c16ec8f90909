#include "ssh_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

#include "support.hpp"

namespace plumo::testing {
namespace {

const std::string SCRIPT = PLUMO_SOURCE_DIR "/scripts/sshd.sh";

ProcessResult run_checked(const std::vector<std::string>& argv) {
    ProcessResult r = run_process(argv, {}, std::chrono::seconds(20));
    if (r.exit_status != 0) {
        throw std::runtime_error(argv[0] + " failed: " + r.err);
    }
    return r;
}

// True when a listener could bind `address`:port right now.
bool bindable(const std::string& address, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A port free on 127.0.0.1 and on every further "ListenAddress" of `config`: a port that is
// free on one loopback address may be taken on another (by a client bound to it, say), and
// sshd then goes on without that listener.
uint16_t port_free_everywhere(const std::vector<std::string>& config) {
    constexpr std::string_view KEY = "ListenAddress ";
    for (int attempt = 0; attempt < 50; ++attempt) {
        uint16_t port = free_port();
        bool ok = true;
        for (const auto& line : config) {
            if (line.starts_with(KEY)) ok = ok && bindable(line.substr(KEY.size()), port);
        }
        if (ok) return port;
    }
    throw std::runtime_error("no port free on every listen address");
}

}  // namespace

SshServer::SshServer(std::filesystem::path dir, const std::string& authorized_keys,
                     std::vector<std::string> config)
    : dir_(std::move(dir)), port_(port_free_everywhere(config)) {
    std::filesystem::create_directories(dir_);
    write_file(dir_ / "authorized_keys", authorized_keys);
    std::vector<std::string> argv = {SCRIPT, "start", dir_.string(), "127.0.0.1",
                                     std::to_string(port_)};
    argv.insert(argv.end(), config.begin(), config.end());
    run_checked(argv);
}

SshServer::~SshServer() {
    run_process({SCRIPT, "stop", dir_.string()}, {}, std::chrono::seconds(20));
}

pid_t SshServer::pid() const {
    return std::stoi(read_file(dir_ / "sshd.pid"));
}

std::string SshServer::scan_host_keys(bool hashed) const {
    std::vector<std::string> argv = {"ssh-keyscan", "-T", "5", "-p", std::to_string(port_)};
    if (hashed) argv.push_back("-H");
    argv.push_back("127.0.0.1");
    std::string lines = run_checked(argv).out;
    if (lines.empty()) throw std::runtime_error("ssh-keyscan found no host key");
    return lines;
}

std::string make_key(const std::filesystem::path& path, const std::string& type) {
    run_checked({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "", "-f", path.string()});
    return read_file(path.string() + ".pub");
}

}  // namespace plumo::testing
