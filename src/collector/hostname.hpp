#pragma once

#include <string>

#include "host_name.hpp"

namespace plumo::collector {

// HOSTNAME: the host's name as every metric's HOST label and every document's "hostname"
// carry it (read once, never refreshed).
inline const std::string& HOSTNAME() {
    return host_name();
}

}  // namespace plumo::collector
