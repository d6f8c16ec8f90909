#pragma once

#include <prometheus/metric_family.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumo::metrics {

inline constexpr std::string_view CONTENT_TYPE = "text/plain; version=0.0.4";

// Prometheus text format 0.0.4: families sorted by name, families without series left out,
// labels sorted by name, series sorted by their label values, values as the shortest
// round-trip decimal never in exponent form, NaN/+Inf/-Inf, HELP and label values escaped.
// Appends to `out`; returns the reason when the families cannot be encoded (an invalid
// metric or label name, a family type the format cannot carry), leaving `out` unspecified.
std::optional<std::string> encode(const std::vector<prometheus::MetricFamily>& families,
                                  std::string& out);

}  // namespace plumo::metrics
