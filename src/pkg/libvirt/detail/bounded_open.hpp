#pragma once

#include <libvirt/libvirt.h>

#include <chrono>
#include <string>

#include "errors/cause.hpp"
#include "errors/result.hpp"

namespace plumo::pkg::libvirt {

// virConnectOpen(uri) that gives up waiting after `timeout`. libvirt has no bound of its own
// for the open: a daemon whose socket still accepts but which never answers (frozen, hung)
// holds it for ever. The open therefore runs on a thread of its own; when the wait is given
// up, the attempt stays in flight, and the next open of the same URI waits for that attempt
// instead of starting another, so a daemon that stays silent holds at most one thread. An
// attempt that ends with nobody waiting for it closes its connection again.
//
// Returns the new connection, or the error: libvirt's, copied on the opening thread right
// after the call, or VIR_ERR_OPERATION_TIMEOUT when the wait was given up.
errors::Result<virConnectPtr, errors::LibvirtCause> open_within(const std::string& uri,
                                                                std::chrono::milliseconds timeout);

}  // namespace plumo::pkg::libvirt
