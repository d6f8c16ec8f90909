#pragma once

#include "errors/error.hpp"
#include "util/result.hpp"

namespace plumo::errors {

// A value, or the error met instead of it. With the default error type the Error has already
// been raised (logged and counted) by the code that met it; callers only skip or pass it on.
template <typename T, typename E = Error>
using Result = util::Result<T, E>;

}  // namespace plumo::errors
