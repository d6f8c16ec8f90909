#include "collector/libvirt/publish.hpp"

#include "collector/libvirt/traffic_document.hpp"
#include "host_name.hpp"

namespace plumo::collector::libvirt::traffic {

void publish(const std::vector<Domain>& domains, std::shared_ptr<pkg::amqp::AMQP> publisher,
             Sender& sender) {
    // With plain records and finite-or-null numbers the writer cannot fail short of running
    // out of memory, which ends the process anyway: there is no ParseJson to report.
    sender.submit(std::move(publisher), serialize_report(host_name(), domains));
}

}  // namespace plumo::collector::libvirt::traffic
