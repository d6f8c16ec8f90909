#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/libvirt/snat_traffic.hpp"

namespace plumo::pkg::libvirt {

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

}  // namespace plumo::pkg::libvirt
