#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "router_slot.hpp"
#include "support.hpp"

namespace plumo::e2e {

using namespace std::chrono_literals;

// A whole hypervisor host built by scripts/e2e-world.sh from tests/fixtures/e2e/world.conf:
// a private libvirtd with tenant VMs, routers and another appliance, routers played by sshds
// in network namespaces, a private broker, and the host helper and SSH files at the service's
// fixed paths inside its own mount namespace. The service is the real binary of the deploy
// tree, seen from outside only: its log, its HTTP endpoint and the queue.
class World {
  public:
    World();
    ~World();  // stops everything; leftovers() tells what, if anything, stayed behind
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Starts the service with the options every test needs (the private broker over TLS,
    // libvirtd over qemu+tcp, an HTTPS listener with basic auth on loopback that admits
    // 127.0.0.1), and `extra` after them, and waits for its "Listening on" line.
    void start_service(uint64_t ticker_seconds = 2, const std::vector<std::string>& extra = {});
    void stop_service();

    // Runs scripts/e2e-world.sh VERB DIR ARGS (broker stop, libvirtd kill ...); true on success.
    bool world(const std::string& verb, const std::vector<std::string>& args = {},
               std::chrono::seconds timeout = 120s) const;
    // Starts a Prometheus server scraping the service every second; returns its port.
    uint16_t start_prometheus();

    void stop();
    // What the world left behind once stopped (processes, namespaces, links, mounts); empty
    // when nothing.
    std::string leftovers() const;
    // Processes other than the service itself in the service's PID namespace.
    std::string service_children() const;

    uint16_t http_port() const { return http_port_; }
    // GET "/metrics" over HTTPS with the scraper's credentials, from the local address `from`,
    // within five seconds.
    plumo::testing::Reply scrape(plumo::testing::Proto proto,
                                 const std::string& from = "127.0.0.1") const;
    std::string libvirt_uri() const;
    std::string amqp_uri() const;
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string log() const;
    std::string helper_calls() const;

    std::string tap(char suffix) const;  // the host-side device of a fixture NIC
    std::string router_addr(const std::string& router) const;
    std::string router_netns(const std::string& router) const;
    std::filesystem::path helper_table(const std::string& table, const std::string& vm) const;

    // Writes `count` frames of `size` bytes into the host side of `device`.
    void send_frames(const std::string& device, const std::string& dst_mac, int count,
                     int size) const;

    // Every document on the queue "exporter", oldest first; the queue is empty afterwards.
    std::vector<nlohmann::json> take_documents() const;

  private:
    plumo::testing::TempDir dir_;
    uint16_t id_ = 0;  // the libvirt port, which also names taps and namespaces
    plumo::testing::RouterSlot router_slot_;  // held while the world lives
    uint16_t amqp_port_ = 0;                  // clear text: what the tests read the queue through
    uint16_t amqps_port_ = 0;                 // TLS: what the service publishes through
    uint16_t http_port_ = 0;
    pid_t service_ = -1;
    bool up_ = false;
};

using plumo::testing::eventually;
// How often a test looks again at what the service shows while it waits.
inline constexpr auto POLL = 250ms;

std::string hostname();

}  // namespace plumo::e2e
