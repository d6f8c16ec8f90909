#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/finding.hpp"
#include "errors/result.hpp"
#include "pkg/helper/host_helper.hpp"
#include "pkg/libvirt/hypervisor.hpp"
#include "pkg/ssh/ssh.hpp"

namespace plumo::pkg::router {

// Static-NAT byte counters of one entry, as a virtual router reports them.
struct SNatTraffic {
    double rx_bytes = 0;
    double tx_bytes = 0;
};

// Key (a MAC address as the routers write it, compared byte for byte) to its counters.
using SNatMap = std::unordered_map<std::string, SNatTraffic>;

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

// The GetDomainSnatTraffic of `router` for a bad output line; the cause is the quoted line, a
// space and `reason`.
errors::Error snat_error(std::string_view reason, std::string_view line, const std::string& router);

// What one router reported: its static-NAT map, and what its output held besides, in line
// order: a warning for each "not found addr" line, a snat_error for each other line that was
// skipped.
struct SnatReading {
    SNatMap table;
    std::vector<errors::Finding> findings;
};

// The reading of one router's script output: "key rx_bytes tx_bytes" per line, the last line
// of a key wins. `output` must be valid UTF-8.
SnatReading read_snat_output(std::string_view output, const std::string& router);

// Runs the router's script over `session` and reads its output; the script's SshRunCommand
// when it fails. Bad lines are skipped, not failures.
errors::Result<SnatReading> get_static_nat_traffic(const libvirt::VirtualRouterVM& router,
                                                   ssh::SSH& session,
                                                   std::string_view script = SNAT_SCRIPT);

// One router read from start to end: its link-local address from the host helper, the SSH
// login to it, its script. The first step that fails ends the reading with its error (the
// helper's RunCommand, SshConnect or SshRunCommand); the session ends with the call.
errors::Result<SnatReading> read_router(const libvirt::VirtualRouterVM& router,
                                        const helper::HostHelper& helper,
                                        const RouterAccess& access);

// The same from the login on, for a router whose link-local address is known.
errors::Result<SnatReading> read_router_at(const libvirt::VirtualRouterVM& router,
                                           std::string address, const RouterAccess& access);

}  // namespace plumo::pkg::router
