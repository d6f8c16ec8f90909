#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "util/unique_fd.hpp"

namespace plumo::testing {

// A TCP relay on 127.0.0.1 in front of a libvirtd's unencrypted RPC port that cuts each
// connection when its client calls `procedure`: the daemon's side goes away in the middle of
// that call, as when the daemon is restarted under a pass, while everything before it (the
// open) goes through. One connection at a time.
class CuttingRelay {
  public:
    // libvirt's remote procedure that lists every domain (remote_protocol.x).
    static constexpr uint32_t LIST_ALL_DOMAINS = 273;

    CuttingRelay(uint16_t daemon_port, uint32_t procedure);
    ~CuttingRelay();
    CuttingRelay(const CuttingRelay&) = delete;
    CuttingRelay& operator=(const CuttingRelay&) = delete;

    uint16_t port() const { return port_; }
    // How many connections it has cut.
    int cuts() const { return cuts_.load(); }

  private:
    void run(std::stop_token stop);
    // Relays one connection until either side closes or the call comes.
    void relay(int client, std::stop_token& stop);

    const uint16_t daemon_port_;
    const uint32_t procedure_;
    util::UniqueFd listener_;
    util::UniqueFd wake_;
    uint16_t port_ = 0;
    std::atomic<int> cuts_{0};
    std::jthread thread_;
};

}  // namespace plumo::testing
