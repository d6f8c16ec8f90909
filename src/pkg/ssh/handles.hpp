#pragma once

#include <libssh2.h>

#include <memory>

#include "util/unique_fd.hpp"

namespace plumo::pkg::ssh {

struct SessionFree {
    void operator()(LIBSSH2_SESSION* s) const { libssh2_session_free(s); }
};
struct ChannelFree {
    void operator()(LIBSSH2_CHANNEL* c) const { libssh2_channel_free(c); }
};
struct KnownHostsFree {
    void operator()(LIBSSH2_KNOWNHOSTS* k) const { libssh2_knownhost_free(k); }
};

using SessionPtr = std::unique_ptr<LIBSSH2_SESSION, SessionFree>;
using ChannelPtr = std::unique_ptr<LIBSSH2_CHANNEL, ChannelFree>;
using KnownHostsPtr = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsFree>;

// A libssh2 session together with the TCP connection it runs on. The members are declared so
// that the session is freed before the socket is closed: libssh2 may still touch the socket
// while it frees the session.
struct Session {
    util::UniqueFd socket;
    SessionPtr session;

    LIBSSH2_SESSION* get() const { return session.get(); }

    // For a session stuck mid-protocol (a step timed out): shuts the connection down, so
    // that freeing the channel and the session fails at once instead of waiting for the
    // peer again.
    void abandon() const;
};

}  // namespace plumo::pkg::ssh
