#include "exporter_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace plumo::testing {

namespace fs = std::filesystem;

DeployTree::DeployTree() {
    const fs::path deploy = PLUMO_DEPLOY_DIR;
    fs::create_directories(root() / "bin");
    fs::create_directories(root() / "logs");
    fs::copy_file(deploy / "bin/plumo-exporter", bin() / "plumo-exporter");
    fs::copy(deploy / "static", root() / "static", fs::copy_options::recursive);
}

std::vector<std::string> exporter_args(const std::string& listen_addr,
                                       const std::vector<std::string>& allow_addrs) {
    std::vector<std::string> args{"--amqp_retry_max", "1",        "--amqp_retry_interval", "1",
                                  "--listen_addr",    listen_addr};
    for (const auto& addr : allow_addrs) {
        args.push_back("--allow_addr");
        args.push_back(addr);
    }
    return args;
}

Exporter::Exporter(const DeployTree& tree, const std::vector<std::string>& args,
                   const std::vector<std::string>& launcher) {
    std::vector<std::string> copies = launcher;
    copies.push_back((tree.bin() / "plumo-exporter").string());
    copies.insert(copies.end(), args.begin(), args.end());
    std::string out = (tree.root() / "output").string();
    std::string cwd = tree.bin().string();
    std::vector<char*> argv;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        int sink = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(null, 0);
        ::dup2(sink, 1);
        ::dup2(sink, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
}

std::optional<int> Exporter::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Exporter::~Exporter() {
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait_exit(std::chrono::seconds(5))) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace plumo::testing
