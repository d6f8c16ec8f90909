#include "collector/libvirt/ticker.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "collector/libvirt/collection_metrics.hpp"
#include "collector/libvirt/publish_metrics.hpp"
#include "collector/libvirt/spawn.hpp"
#include "collector/libvirt/tick_schedule.hpp"
#include "errors/report.hpp"
#include "panic.hpp"

namespace plumo::collector::libvirt {
namespace {

using Clock = std::chrono::steady_clock;

// Option values go up to 2^64-1 seconds, far beyond what the clock can add without
// overflowing; anything past ten years is as good as forever.
std::chrono::seconds seconds_from_option(uint64_t value) {
    constexpr uint64_t TEN_YEARS = 10ull * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<int64_t>(std::min(value, TEN_YEARS)));
}

// Sleeps until `deadline`; false when a stop was requested first.
bool sleep_until(Clock::time_point deadline, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

// One pass per tick of a schedule that starts with the connection, so the first pass runs
// one interval after it; passes never overlap, and the ticks a long pass overran are taken
// as the settings say: one pass each, back to back, or one pass for all of them.
void collect_while_connected(const std::shared_ptr<pkg::amqp::AMQP>& publisher,
                             const TaskSettings& settings, PassContext& context,
                             std::stop_token stop) {
    const auto interval = seconds_from_option(std::max<uint64_t>(settings.libvirt_ticker, 1));
    const Clock::time_point connected_at = Clock::now();
    TickSchedule schedule(connected_at, interval, context.settings.options.missed_ticks);
    for (Clock::time_point due = schedule.next_pass(connected_at);;
         due = schedule.next_pass(Clock::now())) {
        if (!sleep_until(due, stop)) return;
        if (!publisher->connection_connected() || !publisher->channel_connected()) return;
        const Clock::time_point started = Clock::now();
        if (spawn(publisher, settings.libvirt_uri, context)) {
            collection::pass_reached_gauges(Clock::now() - started);
        }
    }
}

// One connection attempt: the brokers in turn, starting with `next`, each within the
// publisher's own bounds and each failure reported as it happens, until one connects. `next`
// then names the broker after it, so that when this connection is lost the next broker is
// tried first, and a broker that failed is tried again only when the others fail too.
std::shared_ptr<pkg::amqp::AMQP> open_any(const TaskSettings& settings, size_t& next,
                                          std::stop_token stop) {
    const std::vector<config::AmqpEndpoint>& endpoints = settings.amqp_endpoints;
    for (size_t tried = 0; tried < endpoints.size() && !stop.stop_requested(); ++tried) {
        size_t at = (next + tried) % endpoints.size();
        auto opened = pkg::amqp::AMQP::open(endpoints[at], settings.amqp_timeouts);
        if (opened) {
            next = (at + 1) % endpoints.size();
            return *std::move(opened);
        }
        errors::report(opened.error());
    }
    return nullptr;
}

void connect_and_collect(const TaskSettings& settings, PassContext& context, std::stop_token stop) {
    ensure(!settings.amqp_endpoints.empty(), "the collection task has no broker to connect to");
    publishing::task_started(settings.amqp_endpoints.front().session.confirm);
    size_t next_endpoint = 0;
    uint64_t failed_attempts = 0;
    while (!stop.stop_requested()) {
        if (auto publisher = open_any(settings, next_endpoint, stop)) {
            failed_attempts = 0;
            collect_while_connected(publisher, settings, context, stop);
            continue;  // not connected any more: reconnect at once
        }
        // The budget counts consecutive failed attempts, each a round of every broker, and the
        // last one ends the task without a sleep after it.
        if (++failed_attempts >= settings.amqp_retry_max) return;
        auto pause = seconds_from_option(settings.amqp_retry_interval);
        if (!sleep_until(Clock::now() + pause, stop)) return;
    }
}

}  // namespace

void run_collection(const TaskSettings& settings, PassContext& context, std::stop_token stop) {
    collection::task_started();
    connect_and_collect(settings, context, stop);
    collection::task_ended();
}

void ticker(std::vector<config::AmqpEndpoint> amqp_endpoints, std::string libvirt_uri,
            uint64_t libvirt_ticker, uint64_t amqp_retry_max, uint64_t amqp_retry_interval,
            const CollectionOptions& options) {
    TaskSettings settings;
    settings.amqp_endpoints = std::move(amqp_endpoints);
    settings.libvirt_uri = std::move(libvirt_uri);
    settings.libvirt_ticker = libvirt_ticker;
    settings.amqp_retry_max = amqp_retry_max;
    settings.amqp_retry_interval = amqp_retry_interval;
    // Runs for the life of the process; nothing waits for it or stops it.
    std::thread([settings = std::move(settings), options] {
        // The fixed helper, routers and bounds with the operator's options. On the heap: built
        // on this frame, g++ 12 at -O3 takes a default-constructed string of it for an
        // uninitialized one.
        auto context = std::make_unique<PassContext>(PassSettings{.options = options});
        run_collection(settings, *context, {});
    }).detach();
}

}  // namespace plumo::collector::libvirt
