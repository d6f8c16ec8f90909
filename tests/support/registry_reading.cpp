#include "registry_reading.hpp"

#include <gtest/gtest.h>

#include "host_name.hpp"
#include "metrics/encoder.hpp"
#include "metrics/registry.hpp"

namespace plumo::testing {

std::string exposition() {
    std::string page;
    EXPECT_FALSE(metrics::encode(metrics::registry(), page).has_value());
    return page;
}

std::optional<double> failures(std::string_view family, std::map<std::string, std::string> labels) {
    labels["HOST"] = host_name();
    return metrics::registry().find(family, labels);
}

}  // namespace plumo::testing
