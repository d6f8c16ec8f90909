#pragma once

namespace plumo::bench {

// Opens `count` connections from `source_ip` to 127.0.0.1:`port`, sends each half a TLS
// ClientHello, prints "open N", holds them `hold_seconds`, prints "closed_by_server N" (how many
// the server had ended by then) and closes them all. Returns the exit status.
int hold_half_open(const char* source_ip, int port, int count, int hold_seconds);

}  // namespace plumo::bench
