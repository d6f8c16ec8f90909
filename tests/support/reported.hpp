#pragma once

#include "errors/report.hpp"

namespace plumo::testing {

// `result` after what the service's callers do with an adapter's result: its error, if it
// holds one, is reported (logged once and counted).
template <typename Result>
Result reported(Result result) {
    if (!result) errors::report(result.error());
    return result;
}

}  // namespace plumo::testing
