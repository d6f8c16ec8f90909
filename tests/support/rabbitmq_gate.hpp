#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "util/unique_fd.hpp"

namespace plumo::testing::amqp {

// A broker endpoint of its own on 127.0.0.1, forwarding every connection to the broker's port,
// that a test can cut: cut() ends every connection it forwards at once, as a broker node that
// goes away does. It goes on accepting, so the same endpoint can be connected to again.
class BrokerGate {
  public:
    explicit BrokerGate(uint16_t broker_port);
    ~BrokerGate();
    BrokerGate(const BrokerGate&) = delete;
    BrokerGate& operator=(const BrokerGate&) = delete;

    uint16_t port() const { return port_; }
    // Connections accepted so far.
    size_t accepted() const { return accepted_.load(); }
    // Connections being forwarded now.
    size_t open() const;
    // Ends every connection being forwarded; returns once they are closed.
    void cut();

  private:
    struct Link {
        util::UniqueFd client;
        util::UniqueFd broker;
    };

    void run(std::stop_token stop);
    void accept_one();
    void wake();

    uint16_t broker_port_;
    uint16_t port_ = 0;
    util::UniqueFd listener_;
    util::UniqueFd wake_;
    std::atomic<size_t> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<Link> links_;  // under mutex_; only the thread adds or forwards
    std::jthread thread_;
};

}  // namespace plumo::testing::amqp
