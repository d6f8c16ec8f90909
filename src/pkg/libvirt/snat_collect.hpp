#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/libvirt/helper.hpp"
#include "pkg/libvirt/result.hpp"
#include "pkg/libvirt/snat_traffic.hpp"
#include "pkg/libvirt/vm_kind.hpp"
#include "pkg/ssh/ssh.hpp"

namespace plumo::pkg::libvirt {

// The script inside every virtual router that prints its static-NAT counters.
inline constexpr std::string_view SNAT_SCRIPT = "/root/get_static_nat_traffic";

// How the routers are reached. The service always uses the defaults (port 3922, user root,
// the fixed key); tests hand in their own.
struct SnatSettings {
    std::string vm_helper{VM_HELPER};
    ssh::Params ssh{};
    std::string script{SNAT_SCRIPT};
};

// Runs the router's script over `session` and reads its output. Bad lines are logged and
// skipped; only the SshRunCommand of the script itself (already logged) fails the call.
Result<SNatMap> get_static_nat_traffic(const VirtualRouterVM& router, ssh::SSH& session,
                                       std::string_view script = SNAT_SCRIPT);

// The merged static-NAT map of one pass: the routers are read one after another in list
// order, a later router's entry replacing an earlier one's for the same key. A router that
// cannot be reached or read adds nothing (its failure is logged where it arose); no routers
// means no command at all.
SNatMap collect_snat_traffic(const std::vector<VirtualRouterVM>& routers,
                             const SnatSettings& settings = {});

}  // namespace plumo::pkg::libvirt
