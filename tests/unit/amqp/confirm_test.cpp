#include "pkg/amqp/confirm.hpp"

#include <amqp_framing.h>
#include <gtest/gtest.h>

#include <string>

namespace plumo::pkg::amqp {
namespace {

amqp_frame_t method_frame(amqp_channel_t channel, amqp_method_number_t id, void* decoded) {
    amqp_frame_t frame{};
    frame.frame_type = AMQP_FRAME_METHOD;
    frame.channel = channel;
    frame.payload.method.id = id;
    frame.payload.method.decoded = decoded;
    return frame;
}

TEST(PendingConfirm, OnlyTheMessagesOwnAnswerDecides) {
    // The fate of message 5 of channel 1, after the frames given.
    struct Case {
        const char* name;
        std::vector<amqp_frame_t> frames;
        bool decided;
        std::optional<std::string> refusal;
    };
    amqp_basic_ack_t ack5{5, 0}, ack4{4, 0}, ack7_multiple{7, 1}, ack6_single{6, 0}, ack_all{0, 1};
    amqp_basic_nack_t nack5{5, 0, 0}, nack9_multiple{9, 1, 0};
    amqp_basic_return_t returned{};
    returned.reply_code = 312;
    returned.reply_text = amqp_cstring_bytes("NO_ROUTE");
    amqp_frame_t header{};
    header.frame_type = AMQP_FRAME_HEADER;
    header.channel = 1;
    auto on1 = [](amqp_method_number_t id, void* m) { return method_frame(1, id, m); };
    const Case cases[] = {
        {"acknowledged", {on1(AMQP_BASIC_ACK_METHOD, &ack5)}, true, std::nullopt},
        {"an earlier message's ack", {on1(AMQP_BASIC_ACK_METHOD, &ack4)}, false, std::nullopt},
        {"a later single ack", {on1(AMQP_BASIC_ACK_METHOD, &ack6_single)}, false, std::nullopt},
        {"acknowledged with later ones",
         {on1(AMQP_BASIC_ACK_METHOD, &ack7_multiple)},
         true,
         std::nullopt},
        {"all outstanding acknowledged",
         {on1(AMQP_BASIC_ACK_METHOD, &ack_all)},
         true,
         std::nullopt},
        {"the same ack on another channel",
         {method_frame(2, AMQP_BASIC_ACK_METHOD, &ack5)},
         false,
         std::nullopt},
        {"refused",
         {on1(AMQP_BASIC_NACK_METHOD, &nack5)},
         true,
         "the broker refused the message (basic.nack)"},
        {"refused with later ones",
         {on1(AMQP_BASIC_NACK_METHOD, &nack9_multiple)},
         true,
         "the broker refused the message (basic.nack)"},
        {"returned: content, then its ack",
         {on1(AMQP_BASIC_RETURN_METHOD, &returned), header, on1(AMQP_BASIC_ACK_METHOD, &ack5)},
         true,
         "the broker returned the message: 312 NO_ROUTE"},
        {"returned, ack still to come",
         {on1(AMQP_BASIC_RETURN_METHOD, &returned), header},
         false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingConfirm pending(5);
        bool decided = false;
        for (const amqp_frame_t& frame : c.frames) decided = pending.take(frame);
        EXPECT_EQ(decided, c.decided);
        if (decided) {
            EXPECT_EQ(pending.refusal(), c.refusal);
        }
    }
}

}  // namespace
}  // namespace plumo::pkg::amqp
