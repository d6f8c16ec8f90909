#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/libvirt/helper.hpp"
#include "pkg/libvirt/nic.hpp"
#include "pkg/libvirt/result.hpp"

namespace plumo::pkg::libvirt {

// "device mac" per line, fields split at runs of Unicode white space ("\r" included). Nothing
// when any line has another number of fields: one bad line makes the whole list suspect.
// `output` must be valid UTF-8.
std::optional<std::vector<Nic>> parse_nic_output(std::string_view output);

// Asks the helper for the NICs of the VM named `vm_name`. Fails with the helper's RunCommand
// or with GetDomainNic for output that does not parse.
Result<std::vector<Nic>> get_nic(const std::string& vm_name, std::string_view helper = VM_HELPER);

}  // namespace plumo::pkg::libvirt
