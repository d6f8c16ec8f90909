#pragma once

#include <string>

namespace plumo {

// The host's name, read once on first use from any thread and never refreshed. It labels
// every metric and heads every published document. An unreadable or non-UTF-8 name is a
// fatal internal error.
const std::string& host_name();

}  // namespace plumo
