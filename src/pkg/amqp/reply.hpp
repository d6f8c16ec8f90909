#pragma once

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// Small pieces of rabbitmq-c plumbing shared by the set-up, the keeper and the closing code.
// None of them takes a lock: callers hold the connection's lock (or own it alone).
namespace plumo::pkg::amqp {

inline constexpr amqp_channel_t CHANNEL = 1;

// A view of `text` as the client's byte span; it lives as long as the text does.
inline amqp_bytes_t bytes_of(std::string_view text) {
    return {text.size(), const_cast<char*>(text.data())};
}

// The client's text for a status code ("a socket error occurred").
std::string describe_status(int status);

// The diagnostic text of an RPC outcome: the client's text for a library error, or the
// broker's close with its code and text ("connection closed by the broker: 403
// ACCESS_REFUSED - ...").
std::string describe_reply(const amqp_rpc_reply_t& reply);

// The broker's connection.close or channel.close, rendered as in describe_reply.
std::string describe_close(const amqp_method_t& method);

bool is_close(const amqp_method_t& method, amqp_method_number_t id);

// Answers a close that the broker sent with the matching close-ok; failures are ignored,
// since the connection or channel is gone either way.
void answer_close(amqp_connection_state_t connection, amqp_channel_t channel,
                  const amqp_method_t& method);

// Sends channel.close or connection.close with our code and text and waits for close-ok
// (within the connection's RPC time-out). Returns the outcome.
amqp_rpc_reply_t send_channel_close(amqp_connection_state_t connection, uint16_t code,
                                    std::string_view text);
amqp_rpc_reply_t send_connection_close(amqp_connection_state_t connection, uint16_t code,
                                       std::string_view text);

timeval to_timeval(std::chrono::milliseconds duration);

}  // namespace plumo::pkg::amqp
