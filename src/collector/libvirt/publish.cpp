#include "collector/libvirt/publish.hpp"

#include "collector/hostname.hpp"
#include "collector/libvirt/traffic_document.hpp"

namespace plumo::collector::libvirt::traffic {

void publish(const std::vector<Domain>& domains, std::shared_ptr<pkg::amqp::AMQP> publisher,
             pkg::amqp::Sender& sender) {
    // With plain records and finite-or-null numbers the writer cannot fail short of running
    // out of memory, which ends the process anyway.
    sender.submit(std::move(publisher), serialize_report(collector::HOSTNAME(), domains));
}

}  // namespace plumo::collector::libvirt::traffic
