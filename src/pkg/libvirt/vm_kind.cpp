#include "pkg/libvirt/vm_kind.hpp"

#include "pkg/libvirt/command.hpp"
#include "util/text.hpp"

namespace plumo::pkg::libvirt {
namespace {

template <typename View>
std::vector<View> select(const std::vector<BaseVM>& inventory, bool (*matches)(std::string_view)) {
    std::vector<View> views;
    for (const BaseVM& vm : inventory) {
        if (matches(vm.name())) views.emplace_back(vm);
    }
    return views;
}

}  // namespace

Result<std::string> SystemVM::get_link_local_addr(std::string_view helper) const {
    Result<std::string> output = run_command(helper_command(helper, "getLinkLocalAddr", name()));
    if (!output) return output;
    return std::string(util::trim_whitespace(*output));
}

bool is_virtual_router_name(std::string_view name) {
    return name.substr(0, 2) == "r-";
}
bool is_user_vm_name(std::string_view name) {
    return name.substr(0, 2) == "i-";
}

std::vector<VirtualRouterVM> virtual_routers(const std::vector<BaseVM>& inventory) {
    return select<VirtualRouterVM>(inventory, is_virtual_router_name);
}

std::vector<UserVM> user_vms(const std::vector<BaseVM>& inventory) {
    return select<UserVM>(inventory, is_user_vm_name);
}

}  // namespace plumo::pkg::libvirt
