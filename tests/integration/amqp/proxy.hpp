#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace plumo::testing::amqp {

// A TCP forwarder to the broker on 127.0.0.1 that records what clients send to it, so a test
// can see the exact frames of a close. It listens on `listen_address` (127.0.0.1 or ::1), and
// serves one connection at a time.
class RecordingProxy {
  public:
    explicit RecordingProxy(uint16_t target_port, const std::string& listen_address = "127.0.0.1");
    ~RecordingProxy();
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    uint16_t port() const { return port_; }
    std::string sent() const;

  private:
    void run(std::stop_token stop);
    void forward(int client, std::stop_token& stop);

    uint16_t target_port_;
    uint16_t port_ = 0;
    int listener_ = -1;
    int wake_ = -1;
    mutable std::mutex mutex_;
    std::string sent_;
    std::jthread thread_;
};

// The start of a close method's payload: class and method ids, reply code, reply text.
std::string close_payload(uint16_t class_id, uint16_t method_id, uint16_t code,
                          const std::string& text);

}  // namespace plumo::testing::amqp
