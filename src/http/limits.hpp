#pragma once

#include <chrono>
#include <cstddef>

namespace plumo::http {

// A connection must deliver a complete request head this soon after it opens (or after its
// first byte when it comes back from idling), so a slow-loris client cannot hold it.
inline constexpr std::chrono::seconds HEAD_TIMEOUT{30};
// A connection that neither sends nor takes anything for this long is closed; so is an
// HTTP/2 connection whose answers make no progress for this long, whatever else it sends.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{60};
// Request heads larger than this are refused.
inline constexpr size_t MAX_HEAD_BYTES = 64 * 1024;
// No route reads a request body: one up to this size is read past and dropped, so that the
// connection can go on; a larger one ends the connection after its answer.
inline constexpr size_t MAX_DROPPED_BODY_BYTES = 64 * 1024;
// Output queued ahead of a slow reader; beyond it nothing more is produced or read until
// the socket has taken some.
inline constexpr size_t MAX_QUEUED_OUTPUT = 256 * 1024;
// Bytes of answers not yet sent that one HTTP/2 connection may hold; a request that would
// take it past this is refused (REFUSED_STREAM), the client may ask again.
inline constexpr size_t MAX_HELD_PER_CONNECTION = 16 * 1024 * 1024;
// The same for all connections together; HTTP/1.1 answers past it with 503.
inline constexpr size_t MAX_HELD_IN_TOTAL = 256 * 1024 * 1024;
// Requests of one HTTP/2 connection that may wait at once for an answer made elsewhere (a
// credential check); a further one that would wait is refused (REFUSED_STREAM) until one is
// answered. HTTP/1.1 has one request at a time by its nature.
inline constexpr size_t MAX_WAITING_PER_CONNECTION = 4;
// Closing after an answer: the sending side is shut first and what the client still sends
// is read and dropped, so that its unread bytes do not reset the connection and destroy the
// answer in flight; for this long at most, and this many bytes at most.
inline constexpr std::chrono::seconds LINGER_TIME{2};
inline constexpr size_t LINGER_BYTES = 1024 * 1024;
// Open connections at most; fewer when the descriptor table is smaller (RESERVED_DESCRIPTORS
// stay for collection: helpers, SSH, libvirt, the broker, the log).
inline constexpr size_t MAX_CONNECTIONS = 4096;
inline constexpr size_t RESERVED_DESCRIPTORS = 64;
// A TLS connection must have completed its handshake this soon after it opens: a client on a
// slow link needs a few round trips, one that sends part of a hello and waits holds a place
// among the handshakes under way.
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{10};
// TLS handshakes under way at most, per listener. A connection beyond that makes room by
// shedding the handshake under way longest, of a client off the allow-list first; a client off
// the list finds no room while all of them are of clients on it.
inline constexpr size_t MAX_HANDSHAKES = 256;

// The time-outs of a connection: the listener's are the ones above; tests shorten them.
struct Timeouts {
    std::chrono::milliseconds head = HEAD_TIMEOUT;
    std::chrono::milliseconds idle = IDLE_TIMEOUT;
    std::chrono::milliseconds linger = LINGER_TIME;
    std::chrono::milliseconds handshake = HANDSHAKE_TIMEOUT;
};

}  // namespace plumo::http
