#include "http/connection_deadline.hpp"

#include <sys/socket.h>

namespace plumo::http {

ConnectionDeadline::ConnectionDeadline(const boost::asio::io_context::executor_type& executor,
                                       int fd)
    : timer_(executor), fd_(fd) {}

void ConnectionDeadline::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    armed_for_.reset();
    timer_.cancel();
}

void ConnectionDeadline::arm(Clock::time_point at, std::shared_ptr<const void> owner) {
    // Replaces a wait under way, whose handler then runs as cancelled.
    timer_.expires_at(at);
    timer_.async_wait([this, owner = std::move(owner)](boost::system::error_code ec) mutable {
        on_timer(ec == boost::asio::error::operation_aborted, std::move(owner));
    });
    armed_for_ = at;
}

void ConnectionDeadline::on_timer(bool cancelled, std::shared_ptr<const void> owner) {
    std::lock_guard lock(mutex_);
    if (cancelled || stopped_) return;
    armed_for_.reset();
    if (Clock::now() < deadline_) return arm(deadline_, std::move(owner));
    // Shutting down is safe beside a read or write under way on another thread, unlike
    // closing; the connection closes the socket itself once that operation has failed.
    ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace plumo::http
