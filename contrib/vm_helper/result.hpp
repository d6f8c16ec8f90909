#pragma once

#include <string>

#include "util/result.hpp"

namespace vm_helper {

// What went wrong, as the helper's one line on standard error will say it.
struct Failure {
    std::string why;
};

template <typename T>
using Result = plumo::util::Result<T, Failure>;

}  // namespace vm_helper
