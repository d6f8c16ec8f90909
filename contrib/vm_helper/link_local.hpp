#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libvirt_client.hpp"

namespace vm_helper {

// A dotted IPv4 address in 169.254.0.0/16, written as libvirt writes addresses (no leading
// zeros needed, each octet up to 255).
bool is_link_local(std::string_view address);

// The first link-local IPv4 address of a source's report, in its order.
std::optional<std::string> first_link_local(const std::vector<ReportedAddress>& report);

}  // namespace vm_helper
