#include "util/poll.hpp"

#include <algorithm>
#include <cerrno>

namespace plumo::util {

int poll_until(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline) {
    using std::chrono::milliseconds;
    while (true) {
        auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        // Waits of a minute at most, so a far deadline cannot overflow poll's int.
        int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready > 0 || (ready < 0 && errno != EINTR)) return ready;
    }
}

}  // namespace plumo::util
