#pragma once

#include <map>
#include <optional>
#include <string>

namespace plumo::testing {

// The sample lines of an exposition: "name{labels}" exactly as printed, to its value.
using Samples = std::map<std::string, double>;
Samples parse_samples(const std::string& exposition);

// The key of one series as the service prints it: labels sorted by name.
std::string series(const std::string& name, const std::map<std::string, std::string>& labels);

std::optional<double> value(const Samples& samples, const std::string& key);

}  // namespace plumo::testing
