#include "pkg/amqp/amqp.hpp"

#include <amqp_framing.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "panic.hpp"
#include "pkg/amqp/address.hpp"
#include "pkg/amqp/reply.hpp"
#include "pkg/amqp/socket.hpp"

namespace plumo::pkg::amqp {
namespace {

namespace kind = errors::kind;

constexpr uint16_t REPLY_SUCCESS = 200;

// The URI carries the password: only the masked URI goes into the error.
errors::Error connect_failed(const util::AmqpEndpoint& endpoint, std::string cause) {
    return kind::ConnectAmqp{endpoint.masked_uri, {std::move(cause)}};
}

// Releases a connection whose set-up failed after the handshake: a close from the broker is
// answered, a connection still open is closed with 200 "OK" as the client does on release.
void release_after_failure(amqp_connection_state_t connection, const amqp_rpc_reply_t& reply) {
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
        answer_close(connection, CHANNEL, reply.reply);
        if (is_close(reply.reply, AMQP_CONNECTION_CLOSE_METHOD)) return;
    } else if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
        return;  // the socket is broken or timed out: nothing more to say to the broker
    }
    send_connection_close(connection, REPLY_SUCCESS, "OK");
}

}  // namespace

errors::Result<std::shared_ptr<AMQP>> AMQP::open(const util::AmqpEndpoint& endpoint,
                                                 const Timeouts& timeouts) {
    ParsedBrokerUri parsed = parse_broker_uri(endpoint.uri);
    if (!parsed) return connect_failed(endpoint, parsed.error());
    const BrokerAddress& address = *parsed;

    Connection connection(amqp_new_connection());
    if (!connection) return connect_failed(endpoint, describe_status(AMQP_STATUS_NO_MEMORY));
    if (auto opened = open_socket(connection.get(), address, endpoint.tls, timeouts.connect);
        !opened) {
        return connect_failed(endpoint, opened.error());
    }

    timeval handshake_tv = to_timeval(timeouts.handshake);
    timeval rpc_tv = to_timeval(timeouts.rpc);
    amqp_set_handshake_timeout(connection.get(), &handshake_tv);
    amqp_set_rpc_timeout(connection.get(), &rpc_tv);

    amqp_rpc_reply_t reply =
        amqp_login(connection.get(), address.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE,
                   timeouts.heartbeat_seconds, AMQP_SASL_METHOD_PLAIN, address.user.c_str(),
                   address.password.c_str());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        std::string cause = with_tls_reason(describe_reply(reply));
        if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
            answer_close(connection.get(), 0, reply.reply);
        }
        return connect_failed(endpoint, std::move(cause));
    }

    if (amqp_channel_open(connection.get(), CHANNEL) == nullptr) {
        reply = amqp_get_rpc_reply(connection.get());
        errors::Error error = kind::CreateChannel{{describe_reply(reply)}};
        release_after_failure(connection.get(), reply);
        return error;
    }

    if (amqp_queue_declare(connection.get(), CHANNEL, bytes_of(QUEUE), /*passive=*/0,
                           /*durable=*/1, /*exclusive=*/0, /*auto_delete=*/0,
                           amqp_empty_table) == nullptr) {
        reply = amqp_get_rpc_reply(connection.get());
        errors::Error error = kind::DeclareQueue{{describe_reply(reply)}};
        release_after_failure(connection.get(), reply);
        return error;
    }

    // The keeper polls and, when a call hangs, shuts down its own duplicate of the socket:
    // rabbitmq-c may close its descriptor on a time-out, and a reused descriptor number must
    // never be shut down by mistake.
    util::UniqueFd own_socket(::fcntl(amqp_get_sockfd(connection.get()), F_DUPFD_CLOEXEC, 0));
    if (!own_socket) return connect_failed(endpoint, std::strerror(errno));
    util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return connect_failed(endpoint, std::strerror(errno));

    try {
        return std::make_shared<AMQP>(Passkey{}, std::move(connection), std::move(own_socket),
                                      std::move(wake), timeouts);
    } catch (const std::system_error& e) {
        panic(std::string("cannot start the AMQP keeper thread: ") + e.what());
    }
}

AMQP::AMQP(Passkey, Connection connection, util::UniqueFd socket, util::UniqueFd wake,
           const Timeouts& timeouts)
    : connection_(std::move(connection)),
      socket_(std::move(socket)),
      wake_(std::move(wake)),
      timeouts_(timeouts),
      lock_(timeouts.poll, [this] { cut_if_stuck(); }),
      keeper_([this](std::stop_token stop) { keep(stop); }) {}

AMQP::~AMQP() {
    // While the keeper still runs, so that a hanging close is cut like any other call.
    {
        WatchedLock::Guard call(lock_);
        close_connection(REPLY_SUCCESS, "OK");
    }
    keeper_.request_stop();
    keeper_.join();
}

errors::Result<void> AMQP::publish(std::string_view body) {
    std::string cause;
    {
        WatchedLock::Guard call(lock_);
        if (!connection_open_.load() || !channel_open_.load()) {
            cause = closed_reason_;
        } else {
            int status = amqp_basic_publish(connection_.get(), CHANNEL, amqp_empty_bytes,
                                            bytes_of(QUEUE), /*mandatory=*/0, /*immediate=*/0,
                                            /*properties=*/nullptr, bytes_of(body));
            if (status == AMQP_STATUS_OK) {
                // The channel is not in confirm mode: there is no confirmation to wait for.
                return {};
            }
            cause = lock_.was_cut() ? "the broker did not take the message within " +
                                          std::to_string(timeouts_.call.count()) + " ms"
                                    : describe_status(status);
            lose(cause);
        }
    }
    return errors::Error(kind::PublishAmqp{{std::move(cause)}});
}

void AMQP::close(uint16_t reply_code, std::string_view reply_text) {
    WatchedLock::Guard call(lock_);
    close_channel(reply_code, reply_text);
    close_connection(reply_code, reply_text);
}

// Under the lock.
void AMQP::close_channel(uint16_t reply_code, std::string_view reply_text) {
    if (!connection_open_.load() || !channel_open_.exchange(false)) return;
    closed_reason_ = "channel closed by this client";
    amqp_rpc_reply_t reply = send_channel_close(connection_.get(), reply_code, reply_text);
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
        answer_close(connection_.get(), CHANNEL, reply.reply);
        if (is_close(reply.reply, AMQP_CONNECTION_CLOSE_METHOD)) lose(describe_reply(reply));
    } else if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
        lose(describe_reply(reply));
    }
}

// Under the lock.
void AMQP::close_connection(uint16_t reply_code, std::string_view reply_text) {
    if (!connection_open_.load()) return;
    channel_open_.store(false);
    amqp_rpc_reply_t reply = send_connection_close(connection_.get(), reply_code, reply_text);
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
        answer_close(connection_.get(), 0, reply.reply);
    }
    lose("connection closed by this client");
}

// Under the lock: the connection is over, for whatever reason. The socket is shut down so
// that the broker sees the end too and nobody waits on it any more.
void AMQP::lose(std::string reason) {
    if (connection_open_.exchange(false) || channel_open_.load())
        closed_reason_ = std::move(reason);
    channel_open_.store(false);
    ::shutdown(socket_.get(), SHUT_RDWR);
}

// A call the broker keeps waiting longer than Timeouts::call is cut by shutting the socket
// down: rabbitmq-c then fails it, and the connection is over.
void AMQP::cut_if_stuck() {
    if (lock_.stuck_longer_than(timeouts_.call) && lock_.mark_cut()) {
        ::shutdown(socket_.get(), SHUT_RDWR);
    }
}

void AMQP::keep(std::stop_token stop) {
    std::stop_callback wake_on_stop(stop, [this] {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    });
    int poll_ms = static_cast<int>(timeouts_.poll.count());
    while (!stop.stop_requested()) {
        cut_if_stuck();
        // While someone else is (or is about to be) in a call, the socket is theirs to read;
        // only the watchdog duty remains.
        bool watch_socket = connection_open_.load() && !lock_.busy();
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
        ::poll(fds, watch_socket ? 2 : 1, poll_ms);
        if (stop.stop_requested() || !connection_open_.load()) continue;
        // Serviced after every wait, whatever poll said: over TLS, OpenSSL may already hold
        // decrypted frames (a close that came in with an earlier reply) that leave nothing
        // to read on the socket itself.
        WatchedLock::Guard call(lock_, std::try_to_lock);
        if (call.owns_lock()) service();
    }
}

// Under the lock: reads every frame that has arrived, without waiting. rabbitmq-c sends a due
// heartbeat and notices a silent broker inside this read.
void AMQP::service() {
    if (!connection_open_.load()) return;
    timeval no_wait{0, 0};
    for (;;) {
        amqp_frame_t frame;
        int status = amqp_simple_wait_frame_noblock(connection_.get(), &frame, &no_wait);
        if (status == AMQP_STATUS_TIMEOUT) break;
        if (status != AMQP_STATUS_OK) {
            lose(describe_status(status));
            return;
        }
        handle_frame(frame);
        if (!connection_open_.load()) return;
    }
    amqp_maybe_release_buffers(connection_.get());
}

// Under the lock.
void AMQP::handle_frame(const amqp_frame_t& frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    const amqp_method_t& method = frame.payload.method;
    if (frame.channel == 0 && is_close(method, AMQP_CONNECTION_CLOSE_METHOD)) {
        answer_close(connection_.get(), 0, method);
        lose(describe_close(method));
    } else if (frame.channel == CHANNEL && is_close(method, AMQP_CHANNEL_CLOSE_METHOD)) {
        answer_close(connection_.get(), CHANNEL, method);
        if (channel_open_.exchange(false)) closed_reason_ = describe_close(method);
    }
}

}  // namespace plumo::pkg::amqp
