#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "errors/counters.hpp"
#include "pkg/amqp/amqp.hpp"
#include "rabbitmq_broker.hpp"
#include "registry_reading.hpp"
#include "reported.hpp"

// What the AMQP suites look at around a publisher: the log its failures make once reported, as
// the collection task and the publish task report them, and what they count.
namespace plumo::testing::amqp {

// The close that the publish task sends after a failed send.
inline constexpr uint16_t PUSH_FAILURE_REPLY_CODE = 404;
inline constexpr std::string_view PUSH_FAILURE_REPLY_TEXT =
    "Push failure leading to forced termination";

inline errors::Result<std::shared_ptr<pkg::amqp::AMQP>> open_reported(
    const config::AmqpEndpoint& endpoint, const pkg::amqp::Timeouts& timeouts = {}) {
    return reported(pkg::amqp::AMQP::open(endpoint, timeouts));
}

inline errors::Result<void> publish_reported(pkg::amqp::AMQP& publisher, std::string_view body) {
    return reported(publisher.publish(body));
}

inline std::shared_ptr<pkg::amqp::AMQP> open_ok(const config::AmqpEndpoint& endpoint,
                                                const pkg::amqp::Timeouts& timeouts = {}) {
    auto opened = open_reported(endpoint, timeouts);
    if (!opened) {
        ADD_FAILURE() << "open failed: " << Broker::get().log();
        return nullptr;
    }
    return *opened;
}

// How often a failure of the kind with this tag was counted so far.
inline double counter(size_t tag) {
    return failures(errors::FAILURE_FAMILIES[tag].name, {}).value_or(0);
}

// What the log gained since the mark was taken.
class LogMark {
  public:
    LogMark() : start_(Broker::get().log().size()) {}
    std::string added() const { return Broker::get().log().substr(start_); }
    size_t lines() const {
        std::string text = added();
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

  private:
    size_t start_;
};

// A suite on the program's broker: every test starts with the queue empty, ends with the broker
// running, and leaves a log that holds the password in no form.
class BrokerTest : public ::testing::Test {
  protected:
    void SetUp() override { take_all(); }
    void TearDown() override {
        Broker::get().thaw();
        std::string log = Broker::get().log();
        EXPECT_EQ(log.find(PASSWORD), std::string::npos) << "the password reached the log";
        EXPECT_EQ(log.find(percent_encode(PASSWORD)), std::string::npos)
            << "the encoded password reached the log";
    }
};

}  // namespace plumo::testing::amqp
