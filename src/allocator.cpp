#include "allocator.hpp"

#include <malloc.h>

namespace plumo {

void tune_allocator() {
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace plumo
