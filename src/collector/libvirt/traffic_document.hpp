#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/libvirt/domain.hpp"

namespace plumo::collector::libvirt::traffic {

// The traffic document of one pass, compact JSON:
// {"hostname":...,"domains":[{"name":...,"traffics":[{"mac","device","nic_traffic",
// "snat_traffic"}]}]}, members in that order, "snat_traffic" null when absent.
std::string serialize_report(std::string_view hostname, const std::vector<Domain>& domains);

// A number as the document writes it: 0.0, 3.0, 12.5, 0.00125, 1e16,
// 1.8446744073709552e19, 1.5e-7, and null for NaN and the infinities.
void append_json_number(std::string& out, double value);

// A JSON string with only the escapes JSON requires; non-ASCII text stays UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace plumo::collector::libvirt::traffic
