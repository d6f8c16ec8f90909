#pragma once

#include "logging.hpp"

namespace plumo::pkg::libvirt {

// Where the hypervisor, helper and router code logs.
inline constexpr logging::Target TARGET = logging::Target::libvirt;

}  // namespace plumo::pkg::libvirt
