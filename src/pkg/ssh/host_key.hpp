#pragma once

#include <libssh2.h>

#include <cstdint>
#include <string>

#include "errors/cause.hpp"
#include "errors/result.hpp"

namespace plumo::pkg::ssh {

// Checks the session's host key against the OpenSSH known-hosts file at `path` ("[host]:port"
// and plain entries, hashed or not). Succeeds when the key is listed for host:port, otherwise
// says why not.
errors::Result<void, errors::GeneralCause> check_host_key(LIBSSH2_SESSION* session,
                                                          const std::string& host, uint16_t port,
                                                          const std::string& path);

}  // namespace plumo::pkg::ssh
