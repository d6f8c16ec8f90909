#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/result.hpp"
#include "pkg/libvirt/host_helper.hpp"
#include "pkg/libvirt/hypervisor.hpp"
#include "pkg/libvirt/records.hpp"
#include "pkg/ssh/ssh.hpp"

namespace plumo::pkg::libvirt {

// The script inside every virtual router that prints its static-NAT counters.
inline constexpr std::string_view SNAT_SCRIPT = "/root/get_static_nat_traffic";

// How every virtual router is reached and read. The service always uses the defaults (port
// 3922, user root, the fixed key, the fixed script); tests hand in their own.
struct RouterAccess {
    ssh::Params ssh{};
    std::string script{SNAT_SCRIPT};
};

// A router's counter field: optional sign, digits with an optional point and fraction (at
// least one digit), optional exponent; or inf, infinity, nan in any case. Nothing else, so a
// unit, a digit group or a hexadecimal number is refused rather than half read. Rounded to
// the nearest double; out of range gives an infinity or a zero.
std::optional<double> parse_snat_number(std::string_view text);

// Logs (and so counts) one GetDomainSnatTraffic of `router` for a bad output line; the cause
// is the quoted line, a space and `reason`.
void log_snat_error(std::string_view reason, std::string_view line, const std::string& router);

// The static-NAT map of one router's script output: "key rx_bytes tx_bytes" per line, the
// last line of a key wins. A "not found addr" line is only a warning; any other bad line is
// logged with log_snat_error and skipped. `output` must be valid UTF-8.
SNatMap read_snat_output(std::string_view output, const std::string& router);

// Runs the router's script over `session` and reads its output. Bad lines are logged and
// skipped; only the SshRunCommand of the script itself (already logged) fails the call.
Result<SNatMap> get_static_nat_traffic(const VirtualRouterVM& router, ssh::SSH& session,
                                       std::string_view script = SNAT_SCRIPT);

// The merged static-NAT map of one pass: the routers are read one after another in list
// order (link-local address from `helper`, SSH login, the script), a later router's entry
// replacing an earlier one's for the same key. A router that cannot be reached or read adds
// nothing (its failure is logged where it arose); no routers means no command at all.
SNatMap collect_snat_traffic(const std::vector<VirtualRouterVM>& routers, const HostHelper& helper,
                             const RouterAccess& access);

}  // namespace plumo::pkg::libvirt
