#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/deferred.hpp"
#include "pkg/libvirt/host_helper.hpp"
#include "pkg/libvirt/hypervisor.hpp"
#include "pkg/libvirt/records.hpp"
#include "pkg/libvirt/work_pool.hpp"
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

// One GetDomainSnatTraffic of `router` for a bad output line, not yet logged; the cause is
// the quoted line, a space and `reason`.
errors::Unraised snat_error(std::string_view reason, std::string_view line,
                            const std::string& router);

// Logs (and so counts) the snat_error of a bad output line at once.
void log_snat_error(std::string_view reason, std::string_view line, const std::string& router);

// The static-NAT map of one router's script output: "key rx_bytes tx_bytes" per line, the
// last line of a key wins. A "not found addr" line is only a warning; any other bad line is
// a snat_error and skipped. Both are recorded in `journal`, in line order. `output` must be
// valid UTF-8.
SNatMap read_snat_output(std::string_view output, const std::string& router,
                         errors::Journal& journal);

// The same, with the warnings and errors logged at once.
SNatMap read_snat_output(std::string_view output, const std::string& router);

// Runs the router's script over `session` and reads its output. Nothing when the script
// itself fails (its SshRunCommand); bad lines are skipped. Every log record the reading
// makes goes to `journal`.
std::optional<SNatMap> get_static_nat_traffic(const VirtualRouterVM& router, ssh::SSH& session,
                                              errors::Journal& journal,
                                              std::string_view script = SNAT_SCRIPT);

// The merged static-NAT map of one pass. The routers are read side by side on `workers`;
// then, in list order, each router's log records are written and its table merged, a later
// router's entry replacing an earlier one's for the same key. The log and the map are thus
// those of reading the routers one after another. A router that cannot be reached or read
// adds nothing; no routers means no command at all. Every reading has ended on return. When
// `unread` is given it is set to the number of routers that could not be read.
SNatMap collect_snat_traffic(const std::vector<VirtualRouterVM>& routers, const HostHelper& helper,
                             const RouterAccess& access, WorkPool& workers,
                             size_t* unread = nullptr);

}  // namespace plumo::pkg::libvirt
