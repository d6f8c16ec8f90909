#pragma once

#include <cstdint>

#include "util/unique_fd.hpp"

namespace plumo::testing {

// The ID of a world of scripts/e2e-world.sh (a free port, which the world also takes as its
// libvirtd's port), with the lock on its slot of link-local router networks. The script
// spreads the routers' networks by ID modulo 40, so that worlds side by side (the end-to-end
// tests run in parallel, the demo may run beside them) do not route the same addresses. A world
// holds its slot for as long as it lives; the kernel drops the lock with the process.
struct RouterSlot {
    uint16_t id = 0;
    util::UniqueFd lock;
};

// Throws when no slot is free.
RouterSlot take_router_slot();

}  // namespace plumo::testing
