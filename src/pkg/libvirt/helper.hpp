#pragma once

#include <string>
#include <string_view>

namespace plumo::pkg::libvirt {

// The host helper program that knows what libvirt does not tell: a VM's NICs and link-local
// address.
inline constexpr std::string_view VM_HELPER = "/opt/exporter/bin/vm_helper";

// "<helper> <verb> <vm name as one shell word>": the name reaches the helper as one literal
// argument whatever it holds.
std::string helper_command(std::string_view helper, std::string_view verb,
                           std::string_view vm_name);

}  // namespace plumo::pkg::libvirt
