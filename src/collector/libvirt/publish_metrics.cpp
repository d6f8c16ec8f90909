#include "collector/libvirt/publish_metrics.hpp"

#include "host_name.hpp"
#include "metrics/registry.hpp"

namespace plumo::collector::libvirt::publishing {
namespace {

using metrics::CounterFamily;
using metrics::GaugeFamily;

CounterFamily& AMQP_PUBLISHED_TOTAL() {
    static CounterFamily family(
        std::string(PUBLISHED_TOTAL),
        "documents the broker took: acknowledged with --amqp_confirm, else written to it",
        {"HOST"});
    return family;
}

GaugeFamily& AMQP_LAST_CONFIRM_DURATION_SECONDS() {
    static GaugeFamily family(
        std::string(LAST_CONFIRM_DURATION),
        "seconds from the publish of the last acknowledged document to its acknowledgement",
        {"HOST"});
    return family;
}

}  // namespace

void task_started(bool confirm) {
    AMQP_PUBLISHED_TOTAL().with({host_name()});
    if (confirm) AMQP_LAST_CONFIRM_DURATION_SECONDS().with({host_name()});
}

void document_published(std::optional<std::chrono::steady_clock::duration> confirmed_in) {
    const std::string& host = host_name();
    if (confirmed_in) {
        AMQP_LAST_CONFIRM_DURATION_SECONDS().with({host}).set(
            std::chrono::duration<double>(*confirmed_in).count());
    }
    AMQP_PUBLISHED_TOTAL().with({host}).increment();
}

}  // namespace plumo::collector::libvirt::publishing
