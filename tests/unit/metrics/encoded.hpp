#pragma once

#include <gtest/gtest.h>

#include <string>

#include "metrics/encoder.hpp"
#include "metrics/registry.hpp"

namespace plumo::metrics {

// The registry's page as text; an encoding error fails the test that asked.
inline std::string encoded(const Registry& registry) {
    std::string out;
    auto error = encode(registry, out);
    EXPECT_FALSE(error.has_value()) << *error;
    return out;
}

}  // namespace plumo::metrics
