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
#include "pkg/amqp/confirm.hpp"
#include "pkg/amqp/password_file.hpp"
#include "pkg/amqp/reply.hpp"
#include "pkg/amqp/socket.hpp"

namespace plumo::pkg::amqp {
namespace {

namespace kind = errors::kind;

constexpr uint16_t REPLY_SUCCESS = 200;

// The URI carries the password: only the masked URI goes into the error.
errors::Error connect_failed(const config::AmqpEndpoint& endpoint, std::string cause) {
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

// The AMQP handshake and login. A connection name goes to the broker as the client property
// "connection_name", beside the client's own properties; without one the client sends only its
// own.
amqp_rpc_reply_t log_in(amqp_connection_state_t connection, const BrokerAddress& address,
                        const config::AmqpSession& session, uint16_t heartbeat_seconds) {
    if (!session.connection_name) {
        return amqp_login(connection, address.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE,
                          heartbeat_seconds, AMQP_SASL_METHOD_PLAIN, address.user.c_str(),
                          address.password.c_str());
    }
    amqp_table_entry_t name{};
    name.key = amqp_cstring_bytes("connection_name");
    name.value.kind = AMQP_FIELD_KIND_UTF8;
    name.value.value.bytes = bytes_of(*session.connection_name);
    const amqp_table_t properties{1, &name};
    return amqp_login_with_properties(connection, address.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE,
                                      heartbeat_seconds, &properties, AMQP_SASL_METHOD_PLAIN,
                                      address.user.c_str(), address.password.c_str());
}

std::string milliseconds_text(std::chrono::milliseconds ms) {
    return std::to_string(ms.count()) + " ms";
}

}  // namespace

errors::Result<std::shared_ptr<AMQP>> AMQP::open(const config::AmqpEndpoint& endpoint,
                                                 const Timeouts& timeouts) {
    ParsedBrokerUri parsed = parse_broker_uri(endpoint.uri);
    if (!parsed) return connect_failed(endpoint, parsed.error());
    if (endpoint.password_file) {
        // Read at every attempt, so that a rotated password is used without a restart.
        auto password = read_password_file(*endpoint.password_file);
        if (!password) return connect_failed(endpoint, password.error().why);
        if (auto set = set_password(*parsed, *password); !set) {
            return connect_failed(endpoint, set.error());
        }
    }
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
        log_in(connection.get(), address, endpoint.session, timeouts.heartbeat_seconds);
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
    if (endpoint.session.confirm && amqp_confirm_select(connection.get(), CHANNEL) == nullptr) {
        reply = amqp_get_rpc_reply(connection.get());
        errors::Error error = kind::CreateChannel{{"confirm mode: " + describe_reply(reply)}};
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
                                      std::move(wake), timeouts, endpoint.session.confirm);
    } catch (const std::system_error& e) {
        panic(std::string("cannot start the AMQP keeper thread: ") + e.what());
    }
}

AMQP::AMQP(Passkey, Connection connection, util::UniqueFd socket, util::UniqueFd wake,
           const Timeouts& timeouts, bool confirm)
    : connection_(std::move(connection)),
      socket_(std::move(socket)),
      wake_(std::move(wake)),
      timeouts_(timeouts),
      confirm_(confirm),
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
        const auto deadline = std::chrono::steady_clock::now() + timeouts_.confirm;
        // Persistent (delivery mode 2), so that a broker that acknowledged it keeps it on disk.
        amqp_basic_properties_t persistent{};
        persistent._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
        persistent.delivery_mode = AMQP_DELIVERY_PERSISTENT;
        if (!connection_open_.load() || !channel_open_.load()) {
            cause = closed_reason_;
        } else if (int status = amqp_basic_publish(
                       connection_.get(), CHANNEL, amqp_empty_bytes, bytes_of(QUEUE),
                       /*mandatory=*/confirm_ ? 1 : 0, /*immediate=*/0,
                       /*properties=*/confirm_ ? &persistent : nullptr, bytes_of(body));
                   status != AMQP_STATUS_OK) {
            cause = lock_.was_cut() ? "the broker did not take the message within " +
                                          milliseconds_text(timeouts_.call)
                                    : describe_status(status);
            lose(cause);
        } else if (!confirm_) {
            return {};  // nothing to wait for: the channel is not in confirm mode
        } else {
            ++last_delivery_tag_;
            std::optional<std::string> refused = await_confirm(call, deadline);
            if (!refused) return {};
            cause = std::move(*refused);
        }
    }
    return errors::Error(kind::PublishAmqp{{std::move(cause)}});
}

// Under the lock, right after the publish of the message last_delivery_tag_: reads what the
// broker sends until it has acknowledged, refused or returned that message, or `deadline`.
// Holding the lock all along, this is the only reader of the connection meanwhile, so the
// acknowledgement cannot go to the keeper instead. A close is handled as the keeper handles
// it; a broker that says nothing in time, or a connection that fails, loses the connection
// (the message's fate is unknown, and a frozen broker could not answer a close). Returns
// nothing when the message was acknowledged, else why not.
std::optional<std::string> AMQP::await_confirm(WatchedLock::Guard& call,
                                               std::chrono::steady_clock::time_point deadline) {
    PendingConfirm pending(last_delivery_tag_);
    std::optional<std::string> outcome;
    for (;;) {
        if (!connection_open_.load() || !channel_open_.load()) {
            outcome = closed_reason_;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome = "the broker did not acknowledge the message within " +
                      milliseconds_text(timeouts_.confirm);
            lose(*outcome);
            break;
        }
        timeval wait = to_timeval(std::min(left, timeouts_.poll));
        call.next_call();
        amqp_frame_t frame;
        int status = amqp_simple_wait_frame_noblock(connection_.get(), &frame, &wait);
        if (status == AMQP_STATUS_TIMEOUT) continue;
        if (status != AMQP_STATUS_OK) {
            outcome = lock_.was_cut() ? "the broker did not take the message within " +
                                            milliseconds_text(timeouts_.call)
                                      : describe_status(status);
            lose(*outcome);
            break;
        }
        if (pending.take(frame)) {
            outcome = pending.refusal();
            break;
        }
        handle_frame(frame);
    }
    if (connection_open_.load()) amqp_maybe_release_buffers(connection_.get());
    return outcome;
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
