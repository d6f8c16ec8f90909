#pragma once

#include <map>
#include <string>

#include "collector/hostname.hpp"
#include "metrics/registry.hpp"

namespace plumo::pkg::libvirt::testing {

// How often a failure was counted in `family` under HOST and exactly these other labels
// (0 when the series does not exist).
inline double failures(const std::string& family, std::map<std::string, std::string> labels = {}) {
    labels["HOST"] = collector::HOSTNAME();
    return metrics::registry().find(family, labels).value_or(0);
}

}  // namespace plumo::pkg::libvirt::testing
