#include "pkg/amqp/reply.hpp"

#include <amqp_framing.h>

#include <cstdio>

namespace plumo::pkg::amqp {
namespace {

std::string text_of(const amqp_bytes_t& bytes) {
    return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

}  // namespace

std::string describe_status(int status) {
    return amqp_error_string2(status);
}

bool is_close(const amqp_method_t& method, amqp_method_number_t id) {
    return method.id == id && method.decoded != nullptr;
}

std::string describe_close(const amqp_method_t& method) {
    if (is_close(method, AMQP_CONNECTION_CLOSE_METHOD)) {
        const auto* close = static_cast<const amqp_connection_close_t*>(method.decoded);
        return "connection closed by the broker: " + std::to_string(close->reply_code) + " " +
               text_of(close->reply_text);
    }
    if (is_close(method, AMQP_CHANNEL_CLOSE_METHOD)) {
        const auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
        return "channel closed by the broker: " + std::to_string(close->reply_code) + " " +
               text_of(close->reply_text);
    }
    char id[16];
    std::snprintf(id, sizeof id, "0x%08x", method.id);
    return std::string("unexpected method ") + id + " from the broker";
}

std::string describe_reply(const amqp_rpc_reply_t& reply) {
    switch (reply.reply_type) {
        case AMQP_RESPONSE_NORMAL:
            return "no error";
        case AMQP_RESPONSE_NONE:
            return "no reply from the broker";
        case AMQP_RESPONSE_LIBRARY_EXCEPTION:
            return describe_status(reply.library_error);
        case AMQP_RESPONSE_SERVER_EXCEPTION:
            return describe_close(reply.reply);
    }
    return "unknown reply type " + std::to_string(static_cast<int>(reply.reply_type));
}

void answer_close(amqp_connection_state_t connection, amqp_channel_t channel,
                  const amqp_method_t& method) {
    if (is_close(method, AMQP_CONNECTION_CLOSE_METHOD)) {
        amqp_connection_close_ok_t ok{};
        amqp_send_method(connection, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    } else if (is_close(method, AMQP_CHANNEL_CLOSE_METHOD)) {
        amqp_channel_close_ok_t ok{};
        amqp_send_method(connection, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    }
}

amqp_rpc_reply_t send_channel_close(amqp_connection_state_t connection, uint16_t code,
                                    std::string_view text) {
    amqp_channel_close_t close{};
    close.reply_code = code;
    close.reply_text = bytes_of(text);
    amqp_method_number_t replies[] = {AMQP_CHANNEL_CLOSE_OK_METHOD, 0};
    return amqp_simple_rpc(connection, CHANNEL, AMQP_CHANNEL_CLOSE_METHOD, replies, &close);
}

amqp_rpc_reply_t send_connection_close(amqp_connection_state_t connection, uint16_t code,
                                       std::string_view text) {
    amqp_connection_close_t close{};
    close.reply_code = code;
    close.reply_text = bytes_of(text);
    amqp_method_number_t replies[] = {AMQP_CONNECTION_CLOSE_OK_METHOD, 0};
    return amqp_simple_rpc(connection, 0, AMQP_CONNECTION_CLOSE_METHOD, replies, &close);
}

timeval to_timeval(std::chrono::milliseconds duration) {
    auto ms = duration.count() < 0 ? 0 : duration.count();
    return {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

}  // namespace plumo::pkg::amqp
