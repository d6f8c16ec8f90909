#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/registry.hpp"
#include "util/chunked_text.hpp"

namespace plumo::metrics {

inline constexpr std::string_view CONTENT_TYPE = "text/plain; version=0.0.4";

// Prometheus text format 0.0.4 of every family in `registry`: families sorted by name,
// families without series left out, labels sorted by name, series sorted by their label
// values, values as the shortest round-trip decimal never in exponent form, NaN/+Inf/-Inf,
// HELP and label values escaped. Written straight from the registry, without copying its
// series. Appends to `out`; returns the reason when a family cannot be encoded (an invalid
// metric or label name, a label name used twice), leaving `out` unspecified.
std::optional<std::string> encode(const Registry& registry, std::string& out);

// Where a family's text begins in an encoding.
struct FamilyStart {
    std::string name;
    size_t offset = 0;
};

// The same into chunked text, noting where each family begins, in the page's order.
std::optional<std::string> encode(const Registry& registry, util::ChunkedText& out,
                                  std::vector<FamilyStart>& starts);

}  // namespace plumo::metrics
