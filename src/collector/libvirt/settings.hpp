#pragma once

#include <cstdint>
#include <string>

#include "pkg/amqp/amqp.hpp"
#include "pkg/amqp/sender.hpp"
#include "pkg/libvirt/host_helper.hpp"
#include "pkg/libvirt/hypervisor.hpp"
#include "pkg/libvirt/static_nat.hpp"

namespace plumo::collector::libvirt {

// The fixed paths and limits of every pass. The service always runs with the defaults;
// tests hand in their own helper, routers and shorter time-outs.
struct PassSettings {
    pkg::libvirt::HostHelper helper{};
    pkg::libvirt::RouterAccess routers{};
    pkg::libvirt::Timeouts hypervisor{};
};

// What every pass of one collection task uses, built once when the task starts.
struct PassContext {
    PassSettings settings;
    // Sends the passes' documents one at a time, in pass order, without holding up a pass.
    pkg::amqp::Sender sender{};
};

struct TaskSettings {
    std::string amqp_uri;
    std::string libvirt_uri;
    uint64_t libvirt_ticker = 3;  // seconds; 0 is taken as 1
    uint64_t amqp_retry_max = 0;
    uint64_t amqp_retry_interval = 0;  // seconds
    pkg::amqp::Timeouts amqp_timeouts{};
};

}  // namespace plumo::collector::libvirt
