#pragma once

namespace plumo::logging {

// The areas of the program that log; each is one logger named after its target. Apart from
// the logger itself, so that code which only says where a record belongs (an error carries
// its target) need not see the logger.
enum class Target { plumo_exporter, libvirt, ssh, amqp, http };

}  // namespace plumo::logging
