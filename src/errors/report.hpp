#pragma once

#include <string>

#include "errors/error.hpp"
#include "errors/finding.hpp"

namespace plumo::errors {

// The display rendering of `error`: adds 1 to its kind's failure counter, under the host name
// and the kind's own label values, then returns its message. Rendered exactly once, when it is
// reported.
std::string render(const Error& error);

// Logs `error` once at ERROR under its target, the rendered message being the whole record,
// and so counts it. Only the code that orchestrates work reports, in the order of the work;
// the adapters that meet errors hand them back.
void report(const Error& error);

// Logs `warning` at WARN under its target.
void report(const Warning& warning);

void report(const Finding& finding);

}  // namespace plumo::errors
