#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "collector/libvirt/settings.hpp"
#include "pkg/amqp/amqp.hpp"

namespace plumo::bench {

// Installs the service's log file ("../logs/exporter.log") or exits 1: the drivers run from a
// deploy tree exactly like the service.
void setup_logging_or_exit();

// A publisher connected to the broker scripts/bench.sh starts on 127.0.0.1:`broker_port` (user
// and password "bench", vhost "plumo"), or exit 1.
std::shared_ptr<pkg::amqp::AMQP> open_publisher_or_exit(uint16_t broker_port);

// A pass with the stand-in helper whose routers are reached on a loopback port where nothing
// listens: each router costs one helper call and one refused connection.
collector::libvirt::PassSettings pass_settings(const std::string& helper, uint16_t ssh_port);

// Resident set of this process (VmRSS), in KiB.
uint64_t rss_kib();

// Bytes the allocator has handed out and not had back (all arenas and mmapped blocks), in KiB.
uint64_t heap_in_use_kib();

// CPU time of this process (all threads) and of its waited-for children, in seconds.
struct Cpu {
    double self = 0;
    double children = 0;
};
Cpu cpu_now();

}  // namespace plumo::bench
