#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "guests.hpp"
#include "support.hpp"

namespace plumo::contrib {

// One private libvirtd (scripts/libvirtd.sh) for the whole test program: started on first
// use, stopped with its guests when the program ends. Suites define guests of their own names.
class PrivateLibvirtd {
  public:
    static PrivateLibvirtd& get();
    ~PrivateLibvirtd();
    PrivateLibvirtd(const PrivateLibvirtd&) = delete;
    PrivateLibvirtd& operator=(const PrivateLibvirtd&) = delete;

    // Empty when the daemon is up; what went wrong otherwise.
    const std::string& failure() const { return failure_; }
    uint16_t port() const { return port_; }
    // qemu+tcp://root@127.0.0.1:PORT/system
    const std::string& uri() const { return uri_; }
    // The directory the daemon has as /run/libvirt: its sockets, libvirt-sock among them.
    std::filesystem::path run_dir() const;
    // The directory the daemon has as /etc/libvirt: the definitions of its domains below qemu/.
    std::filesystem::path config_dir() const;

    plumo::testing::ProcessResult virsh(std::vector<std::string> args) const;
    // Defines the guest, and starts it paused when asked; empty on success, else the error.
    std::string define(const std::string& name, const std::vector<plumo::testing::GuestNic>& nics,
                       bool start_paused = false) const;

  private:
    PrivateLibvirtd();
    plumo::testing::TempDir dir_;
    uint16_t port_ = 0;
    std::string uri_;
    std::string failure_;
};

}  // namespace plumo::contrib
