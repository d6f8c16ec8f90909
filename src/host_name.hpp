#pragma once

#include <string>

namespace plumo {

// HOSTNAME: the host's name, read once on first use from any thread and never refreshed. It
// labels every metric (HOST) and heads every published document ("hostname"). An unreadable or
// non-UTF-8 name is a fatal internal error.
const std::string& host_name();

}  // namespace plumo
