#pragma once

#include <libvirt/libvirt.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/libvirt/helper.hpp"
#include "pkg/libvirt/nic.hpp"
#include "pkg/libvirt/result.hpp"

namespace plumo::pkg::libvirt {

struct DomainFree {
    void operator()(virDomainPtr domain) const { virDomainFree(domain); }
};
using DomainHandle = std::unique_ptr<std::remove_pointer_t<virDomainPtr>, DomainFree>;

// One domain: its name and the handle it owns.
class BaseVM {
  public:
    // Takes the handle. A name libvirt cannot give fails with GetDomainName, naming the domain
    // by UUID (or "unknown"); the handle is released then too.
    static Result<BaseVM> from_handle(DomainHandle handle);

    // The domain name, invalid UTF-8 replaced by U+FFFD.
    const std::string& name() const { return name_; }
    virDomainPtr domain() const { return domain_.get(); }

    Result<std::vector<Nic>> get_nic(std::string_view helper = VM_HELPER) const;

    // Counters of `device`, exchanged to the host side. GetDomainNicStats on failure.
    Result<NicTraffic> get_nic_traffic(const std::string& device) const;

  private:
    BaseVM(std::string name, DomainHandle domain)
        : name_(std::move(name)), domain_(std::move(domain)) {}

    std::string name_;
    DomainHandle domain_;
};

}  // namespace plumo::pkg::libvirt
