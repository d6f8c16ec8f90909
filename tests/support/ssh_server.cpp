#include "ssh_server.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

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

}  // namespace

SshServer::SshServer(std::filesystem::path dir, const std::string& authorized_keys,
                     std::vector<std::string> config)
    : dir_(std::move(dir)), port_(free_port()) {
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
