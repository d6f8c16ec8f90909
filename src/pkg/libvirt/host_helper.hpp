#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/deferred.hpp"
#include "pkg/libvirt/records.hpp"

namespace plumo::pkg::libvirt {

using errors::Deferred;
using errors::Result;

// How long a host command may run before it is killed with its whole process group.
inline constexpr std::chrono::milliseconds COMMAND_TIMEOUT{std::chrono::seconds(30)};

// Runs `cmd` as `bash -c cmd` with stdin from /dev/null and returns its standard output,
// verbatim, when it exits 0 with UTF-8 output. Every failure (start, wait, time-out, output
// past its cap, failure exit, non-UTF-8 text) is raised as RunCommand under target "libvirt".
Result<std::string> run_command(std::string cmd,
                                std::chrono::milliseconds timeout = COMMAND_TIMEOUT);

// The same run with its RunCommand handed back unraised, to be raised in the caller's own
// order. Calls from several threads at once are independent of each other.
Deferred<std::string> run_command_deferred(std::string cmd,
                                           std::chrono::milliseconds timeout = COMMAND_TIMEOUT);

// The host helper program, which knows what libvirt does not tell: a VM's NICs and the
// link-local address of an appliance VM.
inline constexpr std::string_view VM_HELPER = "/opt/exporter/bin/vm_helper";

// "<helper> <verb> <vm name as one shell word>": the name reaches the helper as one literal
// argument whatever it holds.
std::string helper_command(std::string_view helper, std::string_view verb,
                           std::string_view vm_name);

// "device mac" per line, fields split at runs of Unicode white space ("\r" included). Nothing
// when any line has another number of fields: one bad line makes the whole list suspect.
// `output` must be valid UTF-8.
std::optional<std::vector<Nic>> parse_nic_output(std::string_view output);

// The two questions the host helper answers, each one helper command run by run_command. The
// helper keeps no state: several threads may ask at once.
class HostHelper {
  public:
    HostHelper() = default;  // the host's own helper, VM_HELPER
    explicit HostHelper(std::string path) : path_(std::move(path)) {}

    // "getNic": the NICs of the VM named `vm_name`. Fails with the helper's RunCommand, or
    // with GetDomainNic for output that does not parse.
    Result<std::vector<Nic>> get_nic(const std::string& vm_name) const;

    // "getLinkLocalAddr": the answer without surrounding white space (nothing else is
    // checked), or the helper's RunCommand.
    Result<std::string> get_link_local_addr(const std::string& vm_name) const;

    // The same questions with their errors handed back unraised.
    Deferred<std::vector<Nic>> get_nic_deferred(const std::string& vm_name) const;
    Deferred<std::string> get_link_local_addr_deferred(const std::string& vm_name) const;

    const std::string& path() const { return path_; }

  private:
    std::string path_{VM_HELPER};
};

}  // namespace plumo::pkg::libvirt
