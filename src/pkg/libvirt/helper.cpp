#include "pkg/libvirt/helper.hpp"

#include "util/text.hpp"

namespace plumo::pkg::libvirt {

std::string helper_command(std::string_view helper, std::string_view verb,
                           std::string_view vm_name) {
    std::string cmd(helper);
    cmd += ' ';
    cmd += verb;
    cmd += ' ';
    cmd += util::shell_quote(vm_name);
    return cmd;
}

}  // namespace plumo::pkg::libvirt
