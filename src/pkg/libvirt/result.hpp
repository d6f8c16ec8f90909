#pragma once

#include "errors/result.hpp"

namespace plumo::pkg::libvirt {

using errors::Result;

}  // namespace plumo::pkg::libvirt
