#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/amqp_endpoint.hpp"
#include "errors/result.hpp"
#include "pkg/amqp/handles.hpp"
#include "pkg/amqp/watched_lock.hpp"
#include "util/unique_fd.hpp"

namespace plumo::pkg::amqp {

// The durable queue every document goes to, through the default exchange.
inline constexpr std::string_view QUEUE = "exporter";

// How long a broker may keep us waiting. Nothing that talks to the broker may block forever:
// a hung broker must fail a connection attempt or a publish, never stall collection.
struct Timeouts {
    std::chrono::milliseconds connect{10'000};    // TCP connection and TLS handshake
    std::chrono::milliseconds handshake{10'000};  // AMQP opening handshake and login
    std::chrono::milliseconds rpc{10'000};        // each request/reply: channel, queue, closes
    std::chrono::milliseconds call{10'000};       // any call stuck longer is cut (socket shut down)
    std::chrono::milliseconds confirm{10'000};    // a publish to its acknowledgement (confirm mode)
    std::chrono::milliseconds poll{250};          // the keeper's longest wait between looks
    uint16_t heartbeat_seconds = 30;
};

// One broker connection with one channel (number 1), on which documents are published to
// QUEUE. Shared by std::shared_ptr between the collection task and pending sends; it is
// never reopened: once closed, its owner drops it and opens a new one.
//
// The endpoint's session says what is asked of the broker beyond that: a connection name (the
// client property "connection_name"), and confirm mode, in which documents are persistent and
// mandatory and a publish returns only once the broker has acknowledged the document.
//
// rabbitmq-c is not thread-safe, so every call on the connection goes through one lock.
// A keeper thread watches the socket between calls: it services heartbeats, answers the
// broker's channel.close and connection.close with close-ok, so that the two state queries
// tell the truth between publishes, and it cuts any call that stays blocked longer than
// Timeouts::call by shutting the socket down (a frozen broker otherwise blocks a send for
// ever).
class AMQP {
    struct Passkey {};

  public:
    // One attempt: TCP connection (and the TLS handshake, for "amqps"), AMQP handshake with
    // the URI's credentials and vhost (and the connection name, if any), one channel (in
    // confirm mode if asked), declaration of the durable queue. A failure is a ConnectAmqp
    // (naming the masked URI), CreateChannel or DeclareQueue; a half-built connection is
    // released.
    static errors::Result<std::shared_ptr<AMQP>> open(const config::AmqpEndpoint& endpoint,
                                                      const Timeouts& timeouts = {});

    // Publishes `body` to QUEUE through the default exchange, without message properties.
    // In confirm mode the message is persistent and mandatory, and the publish waits for the
    // broker's acknowledgement within Timeouts::confirm. A failure is a PublishAmqp: the
    // broker refused or returned the message (the connection is still open, for its close),
    // it did not acknowledge it in time, or the connection failed (it is then unusable).
    errors::Result<void> publish(std::string_view body);

    // Whether the channel is in confirm mode.
    bool confirms() const { return confirm_; }

    // Closes the channel, then the connection, each with `reply_code` and `reply_text`.
    // Whatever fails is ignored; a closed publisher stays closed.
    void close(uint16_t reply_code, std::string_view reply_text);

    // True while the connection, respectively the channel on it, is open.
    bool connection_connected() const { return connection_open_.load(); }
    bool channel_connected() const { return connection_open_.load() && channel_open_.load(); }

    // Closes a still-open connection with 200 "OK", stops the keeper and releases the
    // connection.
    ~AMQP();
    AMQP(const AMQP&) = delete;
    AMQP& operator=(const AMQP&) = delete;

    AMQP(Passkey, Connection connection, util::UniqueFd socket, util::UniqueFd wake,
         const Timeouts& timeouts, bool confirm);

  private:
    std::optional<std::string> await_confirm(WatchedLock::Guard& call,
                                             std::chrono::steady_clock::time_point deadline);
    void keep(std::stop_token stop);
    void service();
    void handle_frame(const amqp_frame_t& frame);
    void cut_if_stuck();
    void lose(std::string reason);
    void close_channel(uint16_t reply_code, std::string_view reply_text);
    void close_connection(uint16_t reply_code, std::string_view reply_text);

    Connection connection_;
    util::UniqueFd socket_;  // our own duplicate of the client's socket: polled and shut down
    util::UniqueFd wake_;    // an eventfd that ends the keeper's wait when it is told to stop
    Timeouts timeouts_;
    const bool confirm_;
    uint64_t last_delivery_tag_ = 0;  // of the last message published; under the lock

    // Held around every rabbitmq-c call; a caller waiting for it cuts a stuck call too.
    WatchedLock lock_;
    std::string closed_reason_;  // why the connection or channel closed; under the lock
    std::atomic<bool> connection_open_{true};
    std::atomic<bool> channel_open_{true};

    std::jthread keeper_;  // last: it uses everything above and is joined first
};

}  // namespace plumo::pkg::amqp
