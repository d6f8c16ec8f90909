#include "pkg/libvirt/detail/init.hpp"

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "panic.hpp"

namespace plumo::pkg::libvirt {
namespace {

// Runs libvirt's event loop until the process ends. Only libvirt's own handles and timers
// live in it, so it never blocks a pass or the HTTP endpoint; a pass blocked in a call waits
// on its own connection, not on this thread.
void run_event_loop() noexcept {
    for (;;) {
        // A failed iteration (poll itself failing) is retried after a pause, not spun on.
        if (virEventRunDefaultImpl() < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

void init_libvirt() {
    static std::once_flag once;
    std::call_once(once, [] {
        virInitialize();
        virSetErrorFunc(nullptr, [](void*, virErrorPtr) {});
        ensure(virEventRegisterDefaultImpl() == 0, "libvirt's event loop could not be registered");
        std::thread(run_event_loop).detach();
    });
}

}  // namespace plumo::pkg::libvirt
