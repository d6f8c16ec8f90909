#pragma once

#include "errors/error.hpp"
#include "util/result.hpp"

namespace plumo::errors {

// A value, or the error met instead of it. An Error in it has not been logged or counted yet:
// whoever orchestrates the work reports it (errors/report.hpp), once.
template <typename T, typename E = Error>
using Result = util::Result<T, E>;

}  // namespace plumo::errors
