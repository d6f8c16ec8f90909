#include "collector/libvirt/pass_end.hpp"

#include "collector/libvirt/publish.hpp"
#include "collector/libvirt/traffic_metrics.hpp"

namespace plumo::collector::libvirt {

void conclude_pass(const std::vector<Domain>& domains,
                   const std::vector<pkg::libvirt::UserVM>& users, const SNatMap& snat,
                   bool snat_complete, std::shared_ptr<pkg::amqp::AMQP> publisher,
                   PassContext& context) {
    traffic::metrics(domains);
    context.gone_series.after_pass(domains, users, snat, snat_complete);
    traffic::publish(domains, std::move(publisher), context.sender);
}

}  // namespace plumo::collector::libvirt
