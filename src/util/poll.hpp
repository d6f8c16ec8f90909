#pragma once

#include <poll.h>

#include <chrono>

namespace plumo::util {

// poll(2) until one of `fds` is ready or `deadline` passes, through interruptions: the number
// of ready descriptors, 0 once the deadline has passed, or -1 with errno set.
int poll_until(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline);

}  // namespace plumo::util
