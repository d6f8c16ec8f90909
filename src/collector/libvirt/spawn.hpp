#pragma once

#include <memory>
#include <string>

#include "collector/libvirt/settings.hpp"
#include "pkg/amqp/amqp.hpp"

namespace plumo::collector::libvirt {

// One collection pass: inventory, routers' static-NAT tables, tenant NIC counters, gauges,
// and the document handed to the context's sender for `publisher`. Every failure the pass
// meets is reported (logged and counted) once, in the order of a pass that asks one question
// at a time; only a hypervisor that cannot be opened or listed ends the pass early. True when
// the pass reached the traffic gauges.
bool spawn(std::shared_ptr<pkg::amqp::AMQP> publisher, const std::string& libvirt_uri,
           PassContext& context);

}  // namespace plumo::collector::libvirt
