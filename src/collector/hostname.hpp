#pragma once

#include <string>

namespace plumo::collector {

// The host's name, read once on first use from any thread and never refreshed. It labels
// every metric and heads every published document. An unreadable or non-UTF-8 name is a
// fatal internal error.
const std::string& HOSTNAME();

}  // namespace plumo::collector
