#pragma once

#include <prometheus/metric_family.h>

#include <vector>

namespace plumo::metrics {

// The seven standard process metrics, read from /proc/self at each call:
// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_resident_memory_bytes,
// process_start_time_seconds, process_threads.
std::vector<prometheus::MetricFamily> collect_process_metrics();

}  // namespace plumo::metrics
