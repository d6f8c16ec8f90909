#pragma once

#include <memory>
#include <string>

#include "collector/libvirt/settings.hpp"
#include "pkg/amqp/amqp.hpp"

namespace plumo::collector::libvirt {

// A pass that reads only what may have changed since the last one, and writes what a pass that
// reads everything anew would (the same reports in the same order, the same gauges and
// document) for as long as libvirt shows the VMs as the helper saw them:
// - the hypervisor connection of the context's LeanState is used again while libvirt shows
//   it alive, and closed after a pass whose inventory could not be taken or that left it dead,
//   so that the next pass opens a new one;
// - the inventory is taken every pass, and then the interface counters of every router and
//   tenant with one statistics call. A NIC that answer has no counters for is read by itself,
//   which fails, is reported and counted as in any pass;
// - the helper's last successful answer about a VM (a tenant's NICs, a router's address) is
//   used instead of asking again while libvirt shows the same domain (UUID and id) with the same
//   interface devices, within the refresh period (see answer_deadline). A failed answer is
//   never kept, so a failing helper is asked and reported at every pass; nor is the address of
//   a router that could not be read with it.
// True when the pass reached the traffic gauges.
bool spawn_lean(std::shared_ptr<pkg::amqp::AMQP> publisher, const std::string& libvirt_uri,
                PassContext& context);

}  // namespace plumo::collector::libvirt
