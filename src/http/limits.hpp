#pragma once

#include <chrono>
#include <cstddef>

namespace plumo::http {

// A connection must deliver a complete request head this soon after it opens (or after its
// first byte when it comes back from idling), so a slow-loris client cannot hold it.
inline constexpr std::chrono::seconds HEAD_TIMEOUT{30};
// A connection that neither sends nor takes anything for this long is closed.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{60};
// Request heads larger than this are refused.
inline constexpr size_t MAX_HEAD_BYTES = 64 * 1024;
// Output queued ahead of a slow reader; beyond it nothing more is produced or read until
// the socket has taken some.
inline constexpr size_t MAX_QUEUED_OUTPUT = 256 * 1024;

}  // namespace plumo::http
