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
    for (const auto& f : metrics::registry().Collect()) {
        if (f.name != family) continue;
        for (const auto& m : f.metric) {
            std::map<std::string, std::string> have;
            for (const auto& l : m.label) have[l.name] = l.value;
            if (have == labels) return m.counter.value;
        }
    }
    return 0;
}

}  // namespace plumo::pkg::libvirt::testing
