#include "collector/libvirt/publish.hpp"

#include "collector/hostname.hpp"
#include "collector/libvirt/traffic_document.hpp"
#include "pkg/amqp/sender.hpp"

namespace plumo::collector::libvirt::traffic {
namespace {

pkg::amqp::Sender& sender() {
    static pkg::amqp::Sender instance;
    return instance;
}

}  // namespace

void publish(const std::vector<Domain>& domains, std::shared_ptr<pkg::amqp::AMQP> publisher) {
    // With plain records and finite-or-null numbers the writer cannot fail short of running
    // out of memory, which ends the process anyway.
    std::string document = serialize_report(collector::HOSTNAME(), domains);
    sender().submit(std::move(publisher), std::move(document));
}

bool wait_published(std::chrono::milliseconds timeout) {
    return sender().wait_idle(timeout);
}

}  // namespace plumo::collector::libvirt::traffic
