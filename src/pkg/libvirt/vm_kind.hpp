#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/libvirt/base_vm.hpp"
#include "pkg/libvirt/helper.hpp"
#include "pkg/libvirt/result.hpp"

namespace plumo::pkg::libvirt {

// A platform appliance VM. What it offers is built on its name alone, once for every kind.
class SystemVM {
  public:
    virtual ~SystemVM() = default;
    virtual const BaseVM& vm() const = 0;
    const std::string& name() const { return vm().name(); }

    // The helper's "getLinkLocalAddr" answer without surrounding white space, or its
    // RunCommand error.
    Result<std::string> get_link_local_addr(std::string_view helper = VM_HELPER) const;
};

// A virtual router: a domain named "r-...". Borrows from the inventory, which must outlive it.
class VirtualRouterVM final : public SystemVM {
  public:
    explicit VirtualRouterVM(const BaseVM& vm) : vm_(&vm) {}
    const BaseVM& vm() const override { return *vm_; }

  private:
    const BaseVM* vm_;
};

// A tenant VM: a domain named "i-...". Borrows from the inventory, which must outlive it.
class UserVM {
  public:
    explicit UserVM(const BaseVM& vm) : vm_(&vm) {}
    const BaseVM& vm() const { return *vm_; }
    const std::string& name() const { return vm_->name(); }

  private:
    const BaseVM* vm_;
};

// Compared on bytes: at least two, and exactly "r-" or "i-" at the start.
bool is_virtual_router_name(std::string_view name);
bool is_user_vm_name(std::string_view name);

// The routers and the tenant VMs of an inventory, in inventory order.
std::vector<VirtualRouterVM> virtual_routers(const std::vector<BaseVM>& inventory);
std::vector<UserVM> user_vms(const std::vector<BaseVM>& inventory);

}  // namespace plumo::pkg::libvirt
