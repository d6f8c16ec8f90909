#pragma once

#include <libssh2.h>

#include "util/c_handle.hpp"
#include "util/unique_fd.hpp"

namespace plumo::pkg::ssh {

using SessionPtr = util::CHandle<LIBSSH2_SESSION, libssh2_session_free>;
using ChannelPtr = util::CHandle<LIBSSH2_CHANNEL, libssh2_channel_free>;
using KnownHostsPtr = util::CHandle<LIBSSH2_KNOWNHOSTS, libssh2_knownhost_free>;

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
