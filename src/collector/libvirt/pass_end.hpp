#pragma once

#include <memory>
#include <vector>

#include "collector/libvirt/domain.hpp"
#include "collector/libvirt/settings.hpp"
#include "pkg/amqp/amqp.hpp"
#include "pkg/libvirt/hypervisor.hpp"

namespace plumo::collector::libvirt {

// What every pass that has read its tenants does with them: the gauges, the series of what is
// gone (`users` being every tenant of the inventory, `snat_complete` false when a router could
// not be read), and the document handed to the sender for `publisher`.
void conclude_pass(const std::vector<Domain>& domains,
                   const std::vector<pkg::libvirt::UserVM>& users, const SNatMap& snat,
                   bool snat_complete, std::shared_ptr<pkg::amqp::AMQP> publisher,
                   PassContext& context);

}  // namespace plumo::collector::libvirt
