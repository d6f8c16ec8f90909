#include "metrics/process_metrics.hpp"

namespace plumo::metrics {

std::vector<prometheus::MetricFamily> collect_process_metrics() { return {}; }

}  // namespace plumo::metrics
