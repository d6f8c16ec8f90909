#pragma once

#include "errors/cause.hpp"

namespace plumo::pkg::libvirt {

// The calling thread's libvirt error. Call it right after the failing call: the next libvirt
// call on this thread overwrites or resets it.
errors::LibvirtCause last_error();

// Keeps libvirt from printing its errors to stderr; they reach the log through our errors.
void init_libvirt();

}  // namespace plumo::pkg::libvirt
