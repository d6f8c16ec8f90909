#pragma once

#include <optional>
#include <string>

#include "pkg/libvirt/hypervisor.hpp"

namespace plumo::collector::libvirt {

// One hypervisor connection kept from pass to pass, for as long as it serves. Used by one
// thread, the collection pass's.
class KeptHypervisor {
  public:
    // The connection for this pass: the one kept, while it is for `uri` and libvirt shows it
    // alive; otherwise that one is closed (drop) and a new one opened within `timeouts`, as
    // every pass does that opens its own. Null when it cannot be opened: the ConnectLibvirt has
    // been reported.
    const pkg::libvirt::Libvirt* connect(const std::string& uri,
                                         const pkg::libvirt::Timeouts& timeouts);

    // Closes the connection, as a pass closes its own (a DropLibvirt is reported); the next
    // pass opens a new one. Every domain handle of it must have been released.
    void drop();

    // True the first time it is asked for the connection now kept: what is worth saying once
    // per connection is said then.
    bool first_time_for_connection();

  private:
    std::optional<pkg::libvirt::Libvirt> connection_;
    std::string uri_;
    bool asked_ = false;
};

}  // namespace plumo::collector::libvirt
