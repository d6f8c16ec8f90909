#pragma once

#include <cstddef>
#include <span>

namespace plumo::http {

// What the first bytes of a connection to a TLS listener say about the client's hello, read
// without taking them from the socket: whether the records that carry the whole ClientHello
// are in, so that the connection's TLS buffers (tens of KiB) are made only once there is a
// handshake to make, not for a client that has sent part of one and waits.
struct HelloExtent {
    enum class Kind {
        // The first byte opens no handshake record: a clear-text client.
        not_tls,
        // More is to come: look again once `bytes` have arrived in all.
        incomplete,
        // The hello is in (or the bytes are no hello at all, which the handshake then tells the
        // client): hand over to TLS.
        complete,
    };
    Kind kind;
    size_t bytes = 0;
};

// `peeked` is what the socket holds, from its first byte; a hello that needs more than `most`
// bytes counts as complete (the handshake then reads the rest itself).
HelloExtent client_hello_extent(std::span<const unsigned char> peeked, size_t most);

}  // namespace plumo::http
