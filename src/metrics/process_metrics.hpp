#pragma once

#include "metrics/registry.hpp"

namespace plumo::metrics {

// The registry of the process metrics alone. They change up to once a second, the rest of the
// page once per pass: apart, they do not make the whole page be encoded again every second. The
// metrics page shows it together with the process registry.
Registry& process_registry();

// Sets the seven standard process metrics in process_registry() from /proc/self:
// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_resident_memory_bytes,
// process_start_time_seconds, process_threads. Readings younger than a second are kept.
void update_process_metrics();

}  // namespace plumo::metrics
