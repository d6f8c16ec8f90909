#include "pass_record.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "collector/libvirt/spawn.hpp"
#include "log_records.hpp"
#include "rabbitmq_broker.hpp"
#include "registry_reading.hpp"
#include "routers.hpp"
#include "samples.hpp"

namespace plumo::collector::libvirt::testing {
namespace {

using namespace std::chrono_literals;

std::string without_clock_counters(std::string document) {
    const std::string opening = "\"nic_traffic\":{";
    for (size_t at = 0; (at = document.find(opening, at)) != document.npos;) {
        size_t end = document.find('}', at);
        for (size_t i = at + opening.size(); i < end; ++i) {
            char& c = document[i];
            if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '-' || c == '+') c = '#';
        }
        at = end;
    }
    return document;
}

}  // namespace

PassRecord record_pass(PassContext& context, const std::string& uri, bool counters_from_clock) {
    auto& broker = plumo::testing::amqp::Broker::get();
    plumo::testing::amqp::take_all();
    auto publisher = pkg::amqp::AMQP::open(broker.endpoint());
    EXPECT_TRUE(publisher);
    PassRecord record;
    const auto before = plumo::testing::parse_samples(plumo::testing::exposition());
    record.log = log_records_of([&] {
        EXPECT_TRUE(spawn(*publisher, uri, context));
        EXPECT_TRUE(context.sender.wait_idle(10s));
    });
    for (const auto& [name, value] : plumo::testing::parse_samples(plumo::testing::exposition())) {
        if (name.find("_failed_total{") != name.npos) {
            double moved = value - plumo::testing::value(before, name).value_or(0);
            if (moved != 0) record.counted[name] = moved;
        } else if (name.starts_with("plumo_bridge_traffic_")) {
            record.gauges[name] = counters_from_clock ? std::nullopt : std::optional(value);
        } else if (name.starts_with("plumo_snat_traffic_")) {
            record.gauges[name] = value;
        }
    }
    auto messages = plumo::testing::amqp::take_at_least(1);
    EXPECT_EQ(messages.size(), 1u);
    if (!messages.empty()) {
        record.document =
            counters_from_clock ? without_clock_counters(messages[0].body) : messages[0].body;
    }
    Routers::get().take_calls();
    return record;
}

void expect_same_pass(const PassRecord& pass, const PassRecord& reference) {
    EXPECT_EQ(pass.document, reference.document);
    EXPECT_EQ(pass.log, reference.log);
    EXPECT_EQ(pass.counted, reference.counted);
    EXPECT_EQ(pass.gauges, reference.gauges);
}

}  // namespace plumo::collector::libvirt::testing
