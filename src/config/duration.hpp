#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace plumo::config {

// A duration as the web configuration file writes one ("1s", "1m30s", "1.5h", "-2ms", "0"):
// an optional sign, then one or more decimal numbers, each with an optional fraction and a
// unit of "ns", "us" (or "µs", "μs"), "ms", "s", "m" or "h"; a lone "0" needs no unit. None
// for anything else and for a duration beyond about 292 years either way.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace plumo::config
