#include "util/descriptor_limit.hpp"

#include <atomic>

namespace plumo::util {
namespace {

rlimit original{};
std::atomic<bool> raised = false;

}  // namespace

void raise_descriptor_limit() {
    rlimit found{};
    if (::getrlimit(RLIMIT_NOFILE, &found) != 0 || found.rlim_cur >= found.rlim_max) return;
    rlimit higher = found;
    higher.rlim_cur = found.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &higher) != 0) return;
    original = found;
    raised.store(true, std::memory_order_release);
}

std::optional<rlimit> original_descriptor_limit() {
    if (!raised.load(std::memory_order_acquire)) return std::nullopt;
    return original;
}

}  // namespace plumo::util
