#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "collector/libvirt/gone_series.hpp"
#include "collector/libvirt/helper_answers.hpp"
#include "collector/libvirt/kept_hypervisor.hpp"
#include "collector/libvirt/sender.hpp"
#include "collector/libvirt/work_pool.hpp"
#include "config/amqp_endpoint.hpp"
#include "config/options.hpp"
#include "pkg/amqp/amqp.hpp"
#include "pkg/helper/host_helper.hpp"
#include "pkg/libvirt/hypervisor.hpp"
#include "pkg/router/static_nat.hpp"

namespace plumo::collector::libvirt {

using options::Collection;
using options::MissedTicks;

// What the operator chose for the collection beyond the broker, the hypervisor and the ticks
// interval; every default is the behaviour the service has without the options.
struct CollectionOptions {
    // After how many passes in a row that reached the gauges without seeing a VM or a MAC its
    // traffic series go (GoneSeries); 0 keeps every series for the life of the process.
    uint64_t forget_gone_after = 0;
    // What follows a pass that overran one or more ticks (see TickSchedule).
    MissedTicks missed_ticks = MissedTicks::count;
    // `fresh`: every pass opens the hypervisor, asks the helper about every VM and reads each
    // NIC's counters by itself; `lean`: see LeanState.
    Collection collection = Collection::fresh;
    // With `lean`: the longest a helper answer is used, in seconds (0: not reused).
    uint64_t helper_refresh = 60;
};

// What every pass of one collection task goes by: the fixed paths and limits, which the service
// always runs with the defaults (tests hand in their own helper, routers and shorter
// time-outs), and the operator's options.
struct PassSettings {
    pkg::helper::HostHelper helper{};
    pkg::router::RouterAccess routers{};
    pkg::libvirt::Timeouts hypervisor{};
    // How many helper questions and router reads a pass keeps under way at once. Whatever the
    // number, the pass logs, counts and publishes what it would one question at a time; 1
    // asks them one after another.
    size_t concurrency = default_concurrency();
    CollectionOptions options{};
};

// What lean passes keep from one pass to the next: the hypervisor connection, and the last
// successful helper answers (tenants' NICs, routers' link-local addresses) with what libvirt
// showed of each VM when they were given.
struct LeanState {
    KeptHypervisor hypervisor;
    HelperAnswers<std::vector<pkg::helper::Nic>> nics;
    HelperAnswers<std::string> addresses;
};

// What every pass of one collection task uses, built once when the task starts (its settings
// then fixed for the task's life).
struct PassContext {
    explicit PassContext(PassSettings chosen = {}) : settings(std::move(chosen)) {}

    const PassSettings settings;
    // Sends the passes' documents one at a time, in pass order, without holding up a pass.
    traffic::Sender sender{};
    // Asks the passes' helper questions and reads their routers; its threads live as long as
    // the task.
    WorkPool workers{settings.concurrency};
    // What the passes no longer see, counted from one pass to the next.
    traffic::GoneSeries gone_series{settings.options.forget_gone_after};
    // Unused by fresh passes. Declared last, so that the kept connection closes first.
    LeanState lean{};
};

struct TaskSettings {
    // The brokers, tried in turn (see ticker).
    std::vector<config::AmqpEndpoint> amqp_endpoints;
    std::string libvirt_uri;
    uint64_t libvirt_ticker = 3;  // seconds; 0 is taken as 1
    uint64_t amqp_retry_max = 0;
    uint64_t amqp_retry_interval = 0;  // seconds
    pkg::amqp::Timeouts amqp_timeouts{};
};

}  // namespace plumo::collector::libvirt
