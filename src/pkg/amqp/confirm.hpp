#pragma once

#include <amqp.h>

#include <cstdint>
#include <optional>
#include <string>

namespace plumo::pkg::amqp {

// What the broker says about one message published on a channel in confirm mode, read from
// the frames that follow it: basic.ack takes it, basic.nack refuses it, and basic.return (which
// comes before the ack of a mandatory message that no queue took) gives it back. Frames of
// other channels, other methods and the returned message's content are passed over.
class PendingConfirm {
  public:
    // `delivery_tag` is the message's number on the channel: 1 for the first publish after
    // confirm.select, one more for each after it.
    explicit PendingConfirm(uint64_t delivery_tag) : tag_(delivery_tag) {}

    // Takes the next frame from the broker; true once the message's fate is known.
    bool take(const amqp_frame_t& frame);

    // Once decided: nothing when the broker took the message, else why it did not.
    const std::optional<std::string>& refusal() const { return refusal_; }

  private:
    bool covers(uint64_t tag, bool multiple) const {
        return tag == tag_ || (multiple && (tag == 0 || tag >= tag_));
    }

    uint64_t tag_;
    std::optional<std::string> returned_;
    std::optional<std::string> refusal_;
};

}  // namespace plumo::pkg::amqp
