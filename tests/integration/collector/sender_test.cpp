#include "collector/libvirt/sender.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "log_records.hpp"
#include "pkg/amqp/amqp.hpp"
#include "rabbitmq_broker.hpp"
#include "support.hpp"

namespace plumo::collector::libvirt::traffic {
namespace {

using namespace std::chrono_literals;
using plumo::testing::eventually;
using plumo::testing::amqp::Broker;
using plumo::testing::amqp::take_all;

std::shared_ptr<AMQP> open_publisher() {
    auto opened = AMQP::open(Broker::get().endpoint());
    EXPECT_TRUE(opened);
    return opened ? *opened : nullptr;
}

TEST(PublishTask, SendsInOrderAtMostOnceAndClosesAfterAFailure) {
    take_all();
    Sender sender;
    auto publisher = open_publisher();
    ASSERT_TRUE(publisher);
    for (int i = 0; i < 50; ++i) sender.submit(publisher, "doc-" + std::to_string(i));
    ASSERT_TRUE(sender.wait_idle(20s));
    auto got = take_all();
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i].body, "doc-" + std::to_string(i));

    // A connection the broker closed: the send fails, is logged once, and the publisher is
    // closed; the document is gone for good. The sender holds the last reference.
    auto doomed = publisher;
    publisher.reset();
    Broker::get().ctl({"close_all_connections", "-p", "plumo", "gone"});
    ASSERT_TRUE(eventually([&] { return !doomed->connection_connected(); }, 2s));
    auto fresh = open_publisher();
    ASSERT_TRUE(fresh);
    const std::vector<std::string> records = testing::log_records_of([&] {
        sender.submit(std::move(doomed), "lost");
        sender.submit(fresh, "next");
        ASSERT_TRUE(sender.wait_idle(20s));
    });
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].starts_with("ERROR amqp: push amqp failed")) << records[0];
    got = take_all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "next");
}

}  // namespace
}  // namespace plumo::collector::libvirt::traffic
