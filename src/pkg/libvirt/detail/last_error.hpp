#pragma once

#include "errors/cause.hpp"

namespace plumo::pkg::libvirt {

// The calling thread's libvirt error. Call it right after the failing call: the next libvirt
// call on this thread overwrites or resets it.
errors::LibvirtCause last_error();

}  // namespace plumo::pkg::libvirt
