#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "collector/libvirt/settings.hpp"
#include "config/amqp_endpoint.hpp"

namespace plumo::collector::libvirt {

// Starts the collection task on a thread of its own and returns at once. The task connects
// to one of the brokers `amqp_endpoints` lists (retrying as configured), then runs one pass per
// tick until the process ends, or gives up for good after amqp_retry_max consecutive failed
// attempts. An attempt tries the brokers in turn, starting with the one after the broker it
// was last connected to, until one connects; it fails when none does. The retry interval
// passes between attempts, not between the brokers of one. `options` holds what the operator
// chose beyond that (see CollectionOptions).
void ticker(std::vector<config::AmqpEndpoint> amqp_endpoints, std::string libvirt_uri,
            uint64_t libvirt_ticker, uint64_t amqp_retry_max, uint64_t amqp_retry_interval,
            const CollectionOptions& options = {});

// The collection task itself, run on the calling thread with `context` for its passes until
// it gives up or `stop` is requested. It keeps the collection self-metrics: running while it runs,
// and every pass that reached the traffic gauges counted and timed.
void run_collection(const TaskSettings& settings, PassContext& context, std::stop_token stop);

}  // namespace plumo::collector::libvirt
