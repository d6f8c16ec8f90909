#pragma once

#include <memory>
#include <vector>

#include "collector/libvirt/domain.hpp"
#include "collector/libvirt/sender.hpp"
#include "pkg/amqp/amqp.hpp"

namespace plumo::collector::libvirt::traffic {

// Serialises the pass's document at once and hands it, with the publisher, to `sender`;
// never waits for the broker. A failed send closes that publisher so the collection task
// reconnects at its next tick.
void publish(const std::vector<Domain>& domains, std::shared_ptr<pkg::amqp::AMQP> publisher,
             Sender& sender);

}  // namespace plumo::collector::libvirt::traffic
