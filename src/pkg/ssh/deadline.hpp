#pragma once

#include <libssh2.h>

#include <chrono>

#include "errors/cause.hpp"

namespace plumo::pkg::ssh {

// The time a session has, counted from the start of its connect, for all it does: the
// connection, the login, and every command with its output. Each blocking libssh2 call gets
// only what is left, so a peer that keeps the session busy (a script printing a line now and
// then, a handshake that crawls) cannot hold it past the deadline, however often it speaks.
class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(std::chrono::milliseconds budget)
        : budget_(budget), at_(Clock::now() + budget) {}

    Clock::time_point at() const { return at_; }

    // Bounds the session's next blocking calls by the time left; false when none is left.
    // libssh2 measures a call from the whole second it began in, so a call may end up to a
    // second early once less than a second is left.
    bool bound(LIBSSH2_SESSION* session) const;

    // The cause of a step that failed for want of time.
    errors::GeneralCause cause() const;

  private:
    std::chrono::milliseconds budget_;
    Clock::time_point at_;
};

}  // namespace plumo::pkg::ssh
