#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <vector>

namespace plumo::e2e {

// What the soak watches of the service process, read from /proc.
struct ProcessSample {
    bool alive = false;  // false once the process is gone or a zombie
    long threads = 0;
    long fds = 0;
    long rss_kib = 0;
};

ProcessSample sample_process(pid_t pid);

// One sample of the run: the process and how far collection and publishing have got.
struct TimedSample {
    long at_seconds = 0;
    ProcessSample process;
    size_t passes = 0;
    size_t documents = 0;
};

enum class Pick { min, max, last };

// The minimum, maximum or last of `field` over the samples taken in [from, to); none when no
// sample falls there. Minima compare levels: a pass under way in one sample (a helper's
// pipes, an SSH session) does not count as growth.
std::optional<long> window(const std::vector<TimedSample>& samples, long from, long to,
                           const std::function<long(const TimedSample&)>& field, Pick pick);

}  // namespace plumo::e2e
