#include "pkg/helper/host_helper.hpp"

#include "pkg/shell/command.hpp"
#include "util/text.hpp"

namespace plumo::pkg::helper {

std::string helper_command(std::string_view helper, std::string_view verb,
                           std::string_view vm_name) {
    std::string cmd(helper);
    cmd += ' ';
    cmd += verb;
    cmd += ' ';
    cmd += util::shell_quote(vm_name);
    return cmd;
}

std::optional<std::vector<Nic>> parse_nic_output(std::string_view output) {
    std::vector<Nic> nics;
    for (std::string_view line : util::split_lines(output)) {
        std::vector<std::string_view> fields = util::split_whitespace(line);
        if (fields.size() != 2) return std::nullopt;
        nics.push_back({std::string(fields[1]), std::string(fields[0])});
    }
    return nics;
}

errors::Result<std::vector<Nic>> HostHelper::get_nic(const std::string& vm_name) const {
    errors::Result<std::string> output =
        shell::run_command(helper_command(path_, "getNic", vm_name));
    if (!output) return std::move(output).take_error();
    std::optional<std::vector<Nic>> nics = parse_nic_output(*output);
    if (!nics) return errors::Error(errors::kind::GetDomainNic{vm_name});
    return std::move(*nics);
}

errors::Result<std::string> HostHelper::get_link_local_addr(const std::string& vm_name) const {
    errors::Result<std::string> output =
        shell::run_command(helper_command(path_, "getLinkLocalAddr", vm_name));
    if (!output) return output;
    return std::string(util::trim_whitespace(*output));
}

}  // namespace plumo::pkg::helper
