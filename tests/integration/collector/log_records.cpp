#include "log_records.hpp"

#include "rabbitmq_broker.hpp"

namespace plumo::collector::libvirt::testing {

std::vector<std::string> log_records_of(const std::function<void()>& action) {
    const auto& broker = plumo::testing::amqp::Broker::get();
    const size_t before = broker.log().size();
    action();
    const std::string added = broker.log().substr(before);
    std::vector<std::string> records;
    for (size_t start = 0, end; (end = added.find('\n', start)) != added.npos; start = end + 1) {
        std::string line = added.substr(start, end - start);
        records.push_back(line.substr(line.find("] ") + 2));
    }
    return records;
}

}  // namespace plumo::collector::libvirt::testing
