#pragma once

#include <prometheus/metric_family.h>

#include <cstddef>
#include <vector>

namespace plumo::bench {

// The traffic families of a host with `vms` tenant VMs of two NICs each, four NICs in nine with
// static-NAT data, registered in the process registry with counter-like values,
// and gathered as the metrics page gathers them. vms = 1,125 gives 10 families and 20,000
// series: 8 x 2,250 bridge series and 2 x 1,000 static-NAT series.
std::vector<prometheus::MetricFamily> traffic_families(size_t vms);

// Only the gauge updates of traffic_families, as a collection pass makes them: a series lookup
// by label values and a store per gauge.
void set_traffic_gauges(size_t vms);

}  // namespace plumo::bench
