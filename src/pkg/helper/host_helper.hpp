#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/result.hpp"

namespace plumo::pkg::helper {

// The host helper program, which knows what libvirt does not tell: a VM's NICs and the
// link-local address of an appliance VM.
inline constexpr std::string_view VM_HELPER = "/opt/exporter/bin/vm_helper";

// One network interface of a VM, as the host helper prints it (neither field is checked).
struct Nic {
    std::string mac;
    std::string device;  // the host-side device, the name libvirt knows the interface by
};

// "<helper> <verb> <vm name as one shell word>": the name reaches the helper as one literal
// argument whatever it holds.
std::string helper_command(std::string_view helper, std::string_view verb,
                           std::string_view vm_name);

// "device mac" per line, fields split at runs of Unicode white space ("\r" included). Nothing
// when any line has another number of fields: one bad line makes the whole list suspect.
// `output` must be valid UTF-8.
std::optional<std::vector<Nic>> parse_nic_output(std::string_view output);

// The two questions the host helper answers, each one helper command run by the shell's
// run_command. The helper keeps no state: several threads may ask at once.
class HostHelper {
  public:
    HostHelper() = default;  // the host's own helper, VM_HELPER
    explicit HostHelper(std::string path) : path_(std::move(path)) {}

    // "getNic": the NICs of the VM named `vm_name`. Fails with the helper's RunCommand, or
    // with GetDomainNic for output that does not parse.
    errors::Result<std::vector<Nic>> get_nic(const std::string& vm_name) const;

    // "getLinkLocalAddr": the answer without surrounding white space (nothing else is
    // checked), or the helper's RunCommand.
    errors::Result<std::string> get_link_local_addr(const std::string& vm_name) const;

    const std::string& path() const { return path_; }

  private:
    std::string path_{VM_HELPER};
};

}  // namespace plumo::pkg::helper
