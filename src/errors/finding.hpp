#pragma once

#include <string>
#include <variant>

#include "errors/error.hpp"
#include "log_target.hpp"

namespace plumo::errors {

// Something worth a line in the log that is no failure (a router that says it could not
// resolve an address): logged at WARN under its target, counted nowhere.
struct Warning {
    logging::Target target;
    std::string message;
};

// What a piece of work met on its way without giving up, for its caller to report in order:
// warnings, and the errors of the parts it skipped (a bad line of a router's output).
using Finding = std::variant<Warning, Error>;

}  // namespace plumo::errors
