#pragma once

#include <prometheus/metric_family.h>

#include <cstddef>
#include <vector>

namespace plumo::bench {

// The traffic families of a host with `vms` tenant VMs of two NICs each, four NICs in nine with
// static-NAT data, with counter-like values. vms = 1,125 gives 10 families and 20,000 series:
// 8 x 2,250 bridge series and 2 x 1,000 static-NAT series.

// Sets them in the process registry as a collection pass does: a series lookup by label values
// and a store per gauge (the series are created the first time).
void set_traffic_gauges(size_t vms);

// The same series and values in a prometheus-cpp registry of their own, gathered by its
// Registry::Collect: the reference's input.
std::vector<prometheus::MetricFamily> reference_families(size_t vms);

// Only the gathering of reference_families, on its registry as it is now.
std::vector<prometheus::MetricFamily> gather_reference();

}  // namespace plumo::bench
