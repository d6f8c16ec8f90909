#pragma once

#include <string>
#include <vector>

#include "pkg/libvirt/records.hpp"

namespace plumo::collector::libvirt {

using pkg::libvirt::Traffic;

// One tenant VM in one pass: its readable interfaces in NIC order.
struct Domain {
    std::string name;
    std::vector<Traffic> traffics;
};

}  // namespace plumo::collector::libvirt
