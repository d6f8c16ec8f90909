#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace plumo::testing {

// What a running process holds, from /proc/PID.
struct Footprint {
    size_t rss_kib = 0;
    size_t descriptors = 0;
    size_t threads = 0;

    std::string text() const;
};

Footprint footprint(pid_t pid);

// The CPU time (user and system) a running process has used, in seconds, to the kernel's tick.
double cpu_seconds(pid_t pid);

// Raises this process's soft descriptor limit as far as the hard limit allows, at most to
// `wanted`; children started afterwards inherit it. Returns the soft limit now in force.
size_t raise_descriptor_limit(size_t wanted);

}  // namespace plumo::testing
