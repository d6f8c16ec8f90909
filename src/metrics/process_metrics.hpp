#pragma once

namespace plumo::metrics {

// Sets the seven standard process metrics in the process registry from /proc/self:
// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_resident_memory_bytes,
// process_start_time_seconds, process_threads. Readings younger than a second are kept.
void update_process_metrics();

}  // namespace plumo::metrics
