#pragma once

#include <sys/resource.h>

#include <optional>

namespace plumo::util {

// Every client connection is a descriptor. With the usual soft limit of 1024, a thousand idle
// clients would lock allowed scrapers out until they time out; the hard limit is ours to use.
// Raises the soft RLIMIT_NOFILE to the hard limit and remembers the limit it found. Call it
// once at start-up, before any other thread runs.
void raise_descriptor_limit();

// The limit found before raise_descriptor_limit raised it: what the programs the service
// starts get back, since a helper may rely on the usual soft limit (select() breaks on
// descriptors past 1024). Nothing when the limit was not raised.
std::optional<rlimit> original_descriptor_limit();

}  // namespace plumo::util
