#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace plumo::testing {

// A private copy of the deploy tree (bin/plumo-exporter, static/, an empty logs/), so a
// test may remove pages or logs and read its own log.
class DeployTree {
  public:
    DeployTree();
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path bin() const { return root() / "bin"; }
    std::filesystem::path page(const std::string& name) const { return root() / "static" / name; }
    std::string log() const { return read_file(root() / "logs/exporter.log"); }
    // What a service run from the tree wrote on its standard output and error (see Exporter).
    std::string output() const { return read_file(root() / "output"); }

  private:
    TempDir dir_;
};

// The options every test starts the exporter with: a broker that is not there, given up
// on quickly, and a listener on loopback.
std::vector<std::string> exporter_args(const std::string& listen_addr,
                                       const std::vector<std::string>& allow_addrs);

// The real binary running from bin/ of a tree. It has no signal handling, so the destructor
// ends it with SIGTERM (SIGKILL if that does not do within a few seconds).
class Exporter {
  public:
    // `launcher`, when given, runs the binary (e.g. {"prlimit", "--nofile=256:256", "--"}).
    Exporter(const DeployTree& tree, const std::vector<std::string>& args,
             const std::vector<std::string>& launcher = {});
    ~Exporter();
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

    // The exit status once the process has ended within `timeout`; -1 when a signal ended it.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace plumo::testing
