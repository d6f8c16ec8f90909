#include "http/connection_core.hpp"

#include <utility>

namespace plumo::http {

ConnectionCore::ConnectionCore(ConnectionParts parts)
    : parts_(std::move(parts)),
      executor_(parts_.stream.executor()),
      deadline_(executor_, [this] { expired(); }) {}

void ConnectionCore::take_over(ConnectionSlot* also) {
    auto closer = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->close();
    };
    if (parts_.slot) parts_.slot->set_closer(closer);
    if (also != nullptr) also->set_closer(closer);
}

void ConnectionCore::hand_over(Protocol protocol, std::string_view first_bytes) {
    deadline_.stop();
    state_ = State::handed_on;
    auto next = protocol == Protocol::http2 ? http2_session(std::move(parts_))
                                            : http1_session(std::move(parts_));
    next->start(first_bytes);
}

void ConnectionCore::expire_at(Clock::time_point at) {
    deadline_.set(at, [this] { return std::shared_ptr<const void>(shared_from_this()); });
}

void ConnectionCore::close() {
    if (state_ == State::closed || state_ == State::handed_on) return;
    state_ = State::closed;
    closing();
    deadline_.stop();
    parts_.stream.close();
}

void ConnectionCore::linger() {
    end_within_linger();
    drain();
}

void ConnectionCore::end_within_linger() {
    state_ = State::ending;
    expire_in(parts_.timeouts.linger);
}

void ConnectionCore::drain() {
    parts_.stream.async_linger([self = shared_from_this()] { self->close(); });
}

}  // namespace plumo::http
