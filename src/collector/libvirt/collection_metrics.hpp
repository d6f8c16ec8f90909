#pragma once

#include <chrono>

namespace plumo::collector::libvirt::collection {

// The collection task's own freshness, label HOST: plumo_collection_passes_total,
// plumo_collection_last_pass_timestamp_seconds, plumo_collection_last_pass_duration_seconds and
// plumo_collection_running. Without them a hypervisor that hangs, or a task that has given up
// on the broker, looks from outside exactly like a host whose VMs are idle: the traffic gauges
// merely stop moving. Each step also tells systemd what collection is doing (STATUS=), when
// systemd asks to be told.

// Registers the four families before the task's first broker attempt, so that they are there
// before the first pass: running 1, and the pass count, the last pass's end time and duration
// as they stand (0 in a new process). A last-pass time of 0 reads as "never", so an alert on
// its age fires on a service that has not finished a single pass, where a missing series
// would keep it silent.
void task_started();

// A pass that reached the traffic gauges has ended after `took`.
void pass_reached_gauges(std::chrono::steady_clock::duration took);

// The task has ended for good (the broker retry budget is spent): running 0.
void task_ended();

}  // namespace plumo::collector::libvirt::collection
