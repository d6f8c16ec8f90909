// The host helper's "getNic" output: one "device mac" line per interface.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "pkg/helper/host_helper.hpp"
#include "utf8_checks.hpp"
#include "util/text.hpp"

using namespace plumo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string output = fuzz::checked_text(data, size);
    std::optional<std::vector<pkg::helper::Nic>> nics = pkg::helper::parse_nic_output(output);
    if (!nics) return 0;
    fuzz::check(nics->size() == util::split_lines(output).size(), "one NIC per line");
    std::string again;
    for (const auto& nic : *nics) {
        fuzz::check(util::split_whitespace(nic.device).size() == 1, "device is one field");
        fuzz::check(util::split_whitespace(nic.mac).size() == 1, "mac is one field");
        again += nic.device + " " + nic.mac + "\n";
    }
    auto reparsed = pkg::helper::parse_nic_output(again);
    fuzz::check(reparsed.has_value() && reparsed->size() == nics->size(), "NICs reprint");
    for (size_t i = 0; i < nics->size(); ++i) {
        fuzz::check((*reparsed)[i].mac == (*nics)[i].mac, "mac round-trips");
        fuzz::check((*reparsed)[i].device == (*nics)[i].device, "device round-trips");
    }
    return 0;
}
