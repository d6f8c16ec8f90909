#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/ssh/ssh.hpp"
#include "ssh_server.hpp"
#include "support.hpp"

namespace plumo::collector::libvirt::testing {

// Routers on loopback for the whole program: one sshd listening on 127.0.0.1, .2 and .4, a
// router script that answers after the address it was reached on, and a host helper that
// knows every router's address and logs each call.
//   r-1-VM: "  127.0.0.1 \n" (white space to trim), two entries
//   r-2-VM: 127.0.0.2, one entry shared with r-1-VM, one of its own, a "not found addr"
//           warning and a line whose rx_bytes does not parse
//   r-3-VM: the helper fails
//   r-4-VM: 127.0.0.3, where nothing listens
//   r-5-VM: 127.0.0.4, where the script exits 1
//   r-7-VM: as r-1-VM (the collector's host fixture)
// The helper also knows two tenants: i-web01 with two NICs (the first one's MAC is r-1-VM's
// entry) and i-db02 with none. Anything else fails with "unexpected call".
class Routers {
  public:
    static Routers& get();

    pkg::ssh::Params ssh() const;
    std::string helper() const { return path("vm_helper"); }

    // The helper's calls since the last time they were taken, in the order they were made.
    std::vector<std::string> take_calls() const;

    // Writes `script` to `file`, executable by everyone (sshd runs the router script as
    // another user's shell would).
    static void install(const std::filesystem::path& file, const std::string& script);

  private:
    Routers();
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

    plumo::testing::TempDir dir_;
    std::unique_ptr<plumo::testing::SshServer> server_;
};

}  // namespace plumo::collector::libvirt::testing
