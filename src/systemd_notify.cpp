#include "systemd_notify.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace plumo::systemd {
namespace {

void send(const std::string& state) {
    // A manager that is gone or a full socket is no reason to stop: the failure is ignored,
    // as systemd's own clients do.
    ::sd_notify(0, state.c_str());
}

}  // namespace

void notify_ready() {
    send("READY=1");
}

void notify_status(std::string_view text) {
    std::string state = "STATUS=";
    state += text;
    std::replace(state.begin(), state.end(), '\n', ' ');
    send(state);
}

void notify_watchdog() {
    send("WATCHDOG=1");
}

std::optional<std::chrono::microseconds> watchdog_interval() {
    uint64_t usec = 0;
    if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::microseconds(usec);
}

}  // namespace plumo::systemd
