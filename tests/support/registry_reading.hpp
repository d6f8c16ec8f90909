#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "errors/counters.hpp"

namespace plumo::testing {

// The metrics page of the process-wide registry, as the service would encode it.
std::string exposition();

// How often a failure was counted in `family` under this host's HOST and exactly `labels`
// besides; nothing when that series does not exist. Only looks: it never creates the family
// or the series it reads, so a test can see that a counter is absent.
std::optional<double> failures(std::string_view family, std::map<std::string, std::string> labels);

// The same for the failure counter of the error kind K, named by the service's own catalogue.
template <typename K>
std::optional<double> failures(std::map<std::string, std::string> labels = {}) {
    return failures(errors::FAILURE_FAMILIES[errors::TAG_OF<K>].name, std::move(labels));
}

}  // namespace plumo::testing
