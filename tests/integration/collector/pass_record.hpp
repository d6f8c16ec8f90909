#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "collector/libvirt/settings.hpp"

namespace plumo::collector::libvirt::testing {

// What one pass left behind, for comparing passes that should write the same.
struct PassRecord {
    std::string document;                   // the published document
    std::vector<std::string> log;           // the records it logged, without time stamps
    std::map<std::string, double> counted;  // failure counters that moved, by how much
    // Every traffic gauge of the registry; the bridge gauges' values are left out (none) when
    // the counters come from the clock.
    std::map<std::string, std::optional<double>> gauges;
};

// One pass of `context` over `uri`, published to the test broker. The test driver derives
// interface counters from the clock, so that two passes never read the same values: with
// `counters_from_clock` they are masked in the document and left out of the gauges, and every
// other byte must be the same.
PassRecord record_pass(PassContext& context, const std::string& uri,
                       bool counters_from_clock = false);

void expect_same_pass(const PassRecord& pass, const PassRecord& reference);

}  // namespace plumo::collector::libvirt::testing
