#pragma once

#include <cstdio>
#include <cstdlib>

namespace plumo::fuzz {

// A broken invariant is a finding like a crash: abort, so libFuzzer keeps the input.
inline void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace plumo::fuzz
