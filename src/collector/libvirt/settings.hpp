#pragma once

#include <string>

#include "pkg/amqp/amqp.hpp"
#include "pkg/libvirt/helper.hpp"
#include "pkg/libvirt/timeouts.hpp"
#include "pkg/ssh/ssh.hpp"

namespace plumo::collector::libvirt {

// The fixed paths and limits of a collection pass. The service always runs with the
// defaults; tests hand in their own helper and shorter time-outs.
struct PassSettings {
    std::string vm_helper{pkg::libvirt::VM_HELPER};
    pkg::ssh::Params router_ssh{};  // how every virtual router is reached
    pkg::libvirt::Timeouts hypervisor{};
};

struct TaskSettings {
    std::string amqp_uri;
    std::string libvirt_uri;
    uint64_t libvirt_ticker = 3;  // seconds; 0 is taken as 1
    uint64_t amqp_retry_max = 0;
    uint64_t amqp_retry_interval = 0;  // seconds
    pkg::amqp::Timeouts amqp_timeouts{};
    PassSettings pass{};
};

}  // namespace plumo::collector::libvirt
