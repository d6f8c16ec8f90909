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

// The interfaces of the domain described by `xml`, in document order: a domain definition
// (<domain>, as virDomainGetXMLDesc gives it) or the daemon's status file of a running domain
// (<domstatus> around the live <domain>). Only <domain><devices><interface> counts: look-alike
// elements elsewhere (metadata, the status file's own <devices> list) do not. An error says
// what is wrong with the document.
Result<std::vector<Interface>> domain_interfaces(std::string_view xml);

}  // namespace vm_helper
