#include "collector/libvirt/collection_metrics.hpp"

#include <cstdio>

#include "host_name.hpp"
#include "metrics/registry.hpp"
#include "systemd_notify.hpp"

namespace plumo::collector::libvirt::collection {
namespace {

using metrics::CounterFamily;
using metrics::GaugeFamily;
using metrics::Metric;

CounterFamily& COLLECTION_PASSES_TOTAL() {
    static CounterFamily family("plumo_collection_passes_total",
                                "collection passes that reached the traffic gauges", {"HOST"});
    return family;
}

GaugeFamily& COLLECTION_LAST_PASS_TIMESTAMP_SECONDS() {
    static GaugeFamily family(
        "plumo_collection_last_pass_timestamp_seconds",
        "Unix time at which the last collection pass that reached the traffic gauges ended",
        {"HOST"});
    return family;
}

GaugeFamily& COLLECTION_LAST_PASS_DURATION_SECONDS() {
    static GaugeFamily family(
        "plumo_collection_last_pass_duration_seconds",
        "wall time of the last collection pass that reached the traffic gauges", {"HOST"});
    return family;
}

GaugeFamily& COLLECTION_RUNNING() {
    static GaugeFamily family("plumo_collection_running",
                              "1 while the collection task runs, 0 once it has given up", {"HOST"});
    return family;
}

}  // namespace

void task_started() {
    const std::string& host = host_name();
    COLLECTION_PASSES_TOTAL().with({host});
    COLLECTION_LAST_PASS_TIMESTAMP_SECONDS().with({host});
    COLLECTION_LAST_PASS_DURATION_SECONDS().with({host});
    COLLECTION_RUNNING().with({host}).set(1);
    systemd::notify_status("connecting to the broker");
}

void pass_reached_gauges(std::chrono::steady_clock::duration took) {
    using Seconds = std::chrono::duration<double>;
    const std::string& host = host_name();
    const double now = Seconds(std::chrono::system_clock::now().time_since_epoch()).count();
    COLLECTION_LAST_PASS_DURATION_SECONDS().with({host}).set(Seconds(took).count());
    COLLECTION_LAST_PASS_TIMESTAMP_SECONDS().with({host}).set(now);
    Metric& passes = COLLECTION_PASSES_TOTAL().with({host});
    passes.increment();
    char status[96];
    std::snprintf(status, sizeof status, "collecting: %.0f passes, the last took %.3f s",
                  passes.value(), Seconds(took).count());
    systemd::notify_status(status);
}

void task_ended() {
    COLLECTION_RUNNING().with({host_name()}).set(0);
    systemd::notify_status(
        "collection stopped for good: no broker connection within the retry budget; the "
        "endpoint serves the last values");
}

}  // namespace plumo::collector::libvirt::collection
