#include "http/deadline.hpp"

namespace plumo::http {

void Deadline::stop() {
    stopped_ = true;
    armed_for_.reset();
    timer_.cancel();
}

void Deadline::arm(Clock::time_point at, std::shared_ptr<const void> owner) {
    // Replaces a wait under way, whose handler then runs as cancelled.
    timer_.expires_at(at);
    armed_for_ = at;
    // A wait that completed just before it was replaced may still run: only the latest counts.
    uint64_t arming = ++armings_;
    timer_.async_wait([this, arming, owner = std::move(owner)](boost::system::error_code) mutable {
        if (arming != armings_ || stopped_) return;
        armed_for_.reset();
        if (Clock::now() < at_) return arm(at_, std::move(owner));
        expire_();
    });
}

}  // namespace plumo::http
