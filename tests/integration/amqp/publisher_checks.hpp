#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "metrics/registry.hpp"
#include "pkg/amqp/amqp.hpp"
#include "rabbitmq_broker.hpp"
#include "registry_reading.hpp"

// What the AMQP suites look at around a publisher: the log it writes and what it counts.
namespace plumo::testing::amqp {

inline std::shared_ptr<pkg::amqp::AMQP> open_ok(const util::AmqpEndpoint& endpoint,
                                                const pkg::amqp::Timeouts& timeouts = {}) {
    auto opened = pkg::amqp::AMQP::open(endpoint, timeouts);
    if (!opened) {
        ADD_FAILURE() << "open failed: " << Broker::get().log();
        return nullptr;
    }
    return *opened;
}

// How often a failure was counted in `family` so far.
inline double counter(const metrics::CounterFamily& family) {
    return failures(family.name(), {}).value_or(0);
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
