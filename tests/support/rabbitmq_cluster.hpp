#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace plumo::testing::amqp {

// A fleet of hypervisor hosts on a three-node RabbitMQ cluster, built by
// scripts/rabbitmq-fleet.sh: every host a network namespace of its own on one bridge, its
// exporter the real binary with a host name of its own, and the cluster's nodes a, b and c on
// addresses of that bridge. The cluster's vhost CLUSTER_VHOST has the default queue type quorum;
// its user is CLUSTER_USER with CLUSTER_PASSWORD. Whatever happens, the destructor stops it all.
class Fleet {
  public:
    static constexpr const char* CLUSTER_VHOST = "plumo";
    static constexpr const char* CLUSTER_USER = "plumo";
    static constexpr const char* CLUSTER_PASSWORD = "plumo-secret";
    static constexpr uint16_t EXPORTER_PORT = 9100;

    // `hosts` hosts, numbered from 1, on a libvirtd with `guests` paused tenant guests of two
    // NICs each (every host sees the same ones).
    explicit Fleet(size_t hosts, size_t guests = 0);
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    size_t hosts() const { return hosts_; }
    static std::string node_name(size_t node) { return std::string(1, char('a' + node)); }
    // The AMQP address of node 0, 1 or 2 (port 5672).
    static std::string node_address(size_t node);
    static std::string host_address(size_t host);
    static std::string host_name(size_t host) { return "host-" + std::to_string(host); }

    // Starts host `host`'s exporter with `args` after the ones it always gets: its listener
    // on its address, the fabric admitted, the cluster's user, password and vhost.
    void start_exporter(size_t host, const std::vector<std::string>& args);
    void stop_exporter(size_t host);
    std::string exporter_log(size_t host) const;
    // The exporter's metrics page, or nothing when it does not answer within five seconds.
    std::optional<std::string> metrics(size_t host) const;
    // One counter of the exporter's page under its own HOST, or nothing.
    std::optional<double> metric(size_t host, const std::string& name) const;

    // The node a host's connection is on, by its connection name (the host name), as the
    // cluster lists its connections; nothing when it has none.
    std::map<std::string, size_t> connections() const;
    ProcessResult ctl(size_t node, const std::vector<std::string>& args) const;
    void kill_node(size_t node) const;
    void restart_node(size_t node) const;
    // Stops the libvirtd: passes fail at their start, so nothing is published any more.
    void stop_libvirtd() const;

    // Takes every message from the queue "exporter" through the node `node`.
    std::vector<std::string> drain(size_t node) const;

    // Stops everything; what was left behind, if anything.
    std::string stop();

  private:
    bool fleet(const std::vector<std::string>& args,
               std::chrono::seconds timeout = std::chrono::seconds(300)) const;

    TempDir dir_;
    size_t hosts_;
    std::string netns_;
    std::vector<pid_t> exporters_;
    bool up_ = false;
};

}  // namespace plumo::testing::amqp
