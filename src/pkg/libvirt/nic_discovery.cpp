#include "pkg/libvirt/nic_discovery.hpp"

#include "pkg/libvirt/command.hpp"
#include "util/text.hpp"

namespace plumo::pkg::libvirt {

std::optional<std::vector<Nic>> parse_nic_output(std::string_view output) {
    std::vector<Nic> nics;
    for (std::string_view line : util::split_lines(output)) {
        std::vector<std::string_view> fields = util::split_whitespace(line);
        if (fields.size() != 2) return std::nullopt;
        nics.push_back({std::string(fields[1]), std::string(fields[0])});
    }
    return nics;
}

Result<std::vector<Nic>> get_nic(const std::string& vm_name, std::string_view helper) {
    Result<std::string> output = run_command(helper_command(helper, "getNic", vm_name));
    if (!output) return std::move(output).take_error();
    std::optional<std::vector<Nic>> nics = parse_nic_output(*output);
    if (!nics) return errors::raise(logging::Target::libvirt, errors::kind::GetDomainNic{vm_name});
    return std::move(*nics);
}

}  // namespace plumo::pkg::libvirt
