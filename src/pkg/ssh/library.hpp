#pragma once

#include <libssh2.h>

#include "errors/cause.hpp"

namespace plumo::pkg::ssh {

// Initialises libssh2 for the whole process on first call; false if that failed.
bool library_ready();

// The session's last libssh2 error: "message (libssh2 error -18)".
errors::GeneralCause library_cause(LIBSSH2_SESSION* session);

}  // namespace plumo::pkg::ssh
