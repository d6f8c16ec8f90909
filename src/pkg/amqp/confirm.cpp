#include "pkg/amqp/confirm.hpp"

#include <amqp_framing.h>

#include "pkg/amqp/reply.hpp"

namespace plumo::pkg::amqp {

bool PendingConfirm::take(const amqp_frame_t& frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD || frame.channel != CHANNEL) return false;
    const amqp_method_t& method = frame.payload.method;
    if (method.decoded == nullptr) return false;
    switch (method.id) {
        case AMQP_BASIC_RETURN_METHOD: {
            const auto* returned = static_cast<const amqp_basic_return_t*>(method.decoded);
            returned_ = "the broker returned the message: " + std::to_string(returned->reply_code) +
                        " " +
                        std::string(static_cast<const char*>(returned->reply_text.bytes),
                                    returned->reply_text.len);
            return false;  // its basic.ack follows
        }
        case AMQP_BASIC_ACK_METHOD: {
            const auto* ack = static_cast<const amqp_basic_ack_t*>(method.decoded);
            if (!covers(ack->delivery_tag, ack->multiple != 0)) return false;
            refusal_ = returned_;
            return true;
        }
        case AMQP_BASIC_NACK_METHOD: {
            const auto* nack = static_cast<const amqp_basic_nack_t*>(method.decoded);
            if (!covers(nack->delivery_tag, nack->multiple != 0)) return false;
            refusal_ = "the broker refused the message (basic.nack)";
            return true;
        }
        default:
            return false;
    }
}

}  // namespace plumo::pkg::amqp
