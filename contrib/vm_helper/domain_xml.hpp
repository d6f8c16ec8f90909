#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace vm_helper {

// One <interface> of a domain's devices, as libvirt writes it: its MAC address and the name of
// its host-side device (empty when it has none, e.g. a domain that is not running).
struct Interface {
    std::string mac;
    std::string device;
};

// What a domain's XML says of its network: whether the domain runs, and its interfaces.
struct Definition {
    bool running = false;
    std::vector<Interface> interfaces;
};

// The definition described by `xml`: a domain definition (<domain>, as virDomainGetXMLDesc
// gives it; a running domain's has an id) or the daemon's status file of a running domain
// (<domstatus> around the live <domain>). Interfaces in document order; only
// <domain><devices><interface> counts: look-alike elements elsewhere (metadata, the status
// file's own <devices> list) do not. An error says what is wrong with the document.
Result<Definition> domain_definition(std::string_view xml);

}  // namespace vm_helper
