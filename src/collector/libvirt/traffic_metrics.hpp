#pragma once

#include <span>
#include <string>
#include <vector>

#include "collector/libvirt/domain.hpp"

namespace plumo::collector::libvirt::traffic {

// Sets one gauge per counter, interface and VM to the pass's reading; values are replaced,
// never accumulated. Series stay until `forget` removes them.
void metrics(const std::vector<Domain>& domains);

// Removes every traffic series of the VMs `vms`, and the static-NAT series of the MACs `macs`.
// Registers no family: one that does not exist yet has nothing to remove.
void forget(std::span<const std::string> vms, std::span<const std::string> macs);

}  // namespace plumo::collector::libvirt::traffic
