#pragma once

#include <chrono>
#include <optional>
#include <string_view>

// What the service tells systemd when systemd asks to be told (NOTIFY_SOCKET set, as for a unit
// of Type=notify); without it every call does nothing. Messages are one datagram each and never
// block the caller for long.
namespace plumo::systemd {

// "READY=1": the listener is bound and serving.
void notify_ready();

// "STATUS=<text>": what the service is doing, for `systemctl status`. One line: line feeds
// in `text` become spaces.
void notify_status(std::string_view text);

// "WATCHDOG=1": the service is alive.
void notify_watchdog();

// How often systemd wants WATCHDOG=1 from this process (WATCHDOG_USEC, for this PID); none
// when it does not watch it.
std::optional<std::chrono::microseconds> watchdog_interval();

}  // namespace plumo::systemd
