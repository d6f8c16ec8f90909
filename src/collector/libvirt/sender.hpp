#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/amqp/amqp.hpp"

namespace plumo::collector::libvirt::traffic {

using pkg::amqp::AMQP;

// The close that follows a failed send, so that the collection task reconnects.
inline constexpr uint16_t PUSH_FAILURE_REPLY_CODE = 404;
inline constexpr std::string_view PUSH_FAILURE_REPLY_TEXT =
    "Push failure leading to forced termination";

// The publish task: sends documents one at a time, in the order they were submitted, on one
// worker thread. Each document travels with the publisher it was meant for and is sent at most
// once: when the send fails, its PublishAmqp is reported, that publisher is closed with
// PUSH_FAILURE_REPLY_CODE and PUSH_FAILURE_REPLY_TEXT and the document is dropped. A publisher
// lives on for as long as a pending document holds it.
class Sender {
  public:
    Sender();
    // Sends what is still queued (a failed publisher fails fast), then ends the worker.
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Never waits for the broker.
    void submit(std::shared_ptr<AMQP> publisher, std::string document);

    // Waits until every submitted document has been handled; false if `timeout` passed first.
    bool wait_idle(std::chrono::milliseconds timeout);

  private:
    struct Job {
        std::shared_ptr<AMQP> publisher;
        std::string document;
    };

    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Job> jobs_;
    bool busy_ = false;
    std::jthread worker_;  // last: joined before the queue goes away
};

// One send as the sender makes it: publish and count what the broker took, and when that fails
// report it and close the publisher.
void send_or_close(AMQP& publisher, std::string_view document);

}  // namespace plumo::collector::libvirt::traffic
