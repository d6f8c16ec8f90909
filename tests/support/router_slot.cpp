#include "router_slot.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support.hpp"

namespace plumo::testing {
namespace {

constexpr uint16_t ROUTER_SLOTS = 40;

util::UniqueFd lock_router_slot(uint16_t id) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("plumo-world-slot-" + std::to_string(id % ROUTER_SLOTS));
    util::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
    return fd;
}

}  // namespace

RouterSlot take_router_slot() {
    RouterSlot slot;
    for (int attempt = 0; !slot.lock; ++attempt) {
        if (attempt == 1000) throw std::runtime_error("no free router slot for a world");
        slot.id = free_port();
        slot.lock = lock_router_slot(slot.id);
    }
    return slot;
}

}  // namespace plumo::testing
