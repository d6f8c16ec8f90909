#include "log_records.hpp"

#include "rabbitmq_broker.hpp"
#include "support.hpp"

namespace plumo::collector::libvirt::testing {

std::vector<std::string> log_records_of(const std::function<void()>& action) {
    const auto& broker = plumo::testing::amqp::Broker::get();
    const size_t before = broker.log().size();
    action();
    return plumo::testing::log_records(broker.log().substr(before));
}

}  // namespace plumo::collector::libvirt::testing
