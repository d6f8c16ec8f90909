#include "pkg/libvirt/base_vm.hpp"

#include <libvirt/virterror.h>

#include "pkg/libvirt/last_error.hpp"
#include "pkg/libvirt/nic_discovery.hpp"
#include "util/utf8.hpp"

namespace plumo::pkg::libvirt {
namespace {

constexpr logging::Target TARGET = logging::Target::libvirt;

std::string uuid_or_unknown(virDomainPtr domain) {
    char uuid[VIR_UUID_STRING_BUFLEN] = {};
    if (virDomainGetUUIDString(domain, uuid) != 0) return "unknown";
    return uuid;
}

NicTraffic host_side(const virDomainInterfaceStatsStruct& s) {
    auto f = [](long long v) { return static_cast<double>(v); };
    return {f(s.tx_bytes), f(s.tx_packets), f(s.tx_errs), f(s.tx_drop),
            f(s.rx_bytes), f(s.rx_packets), f(s.rx_errs), f(s.rx_drop)};
}

}  // namespace

Result<BaseVM> BaseVM::from_handle(DomainHandle handle) {
    const char* name = virDomainGetName(handle.get());
    if (name == nullptr) {
        errors::LibvirtCause cause = last_error();
        return errors::raise(TARGET,
                             errors::kind::GetDomainName{uuid_or_unknown(handle.get()), cause});
    }
    return BaseVM(util::decode_utf8_lossy(name), std::move(handle));
}

Result<std::vector<Nic>> BaseVM::get_nic(std::string_view helper) const {
    return libvirt::get_nic(name_, helper);
}

Result<NicTraffic> BaseVM::get_nic_traffic(const std::string& device) const {
    // libvirt takes a C string: a NUL inside the name would silently read another device.
    if (device.find('\0') != device.npos) {
        errors::LibvirtCause cause{VIR_ERR_INVALID_ARG, VIR_FROM_NONE,
                                   "device name holds a NUL byte", VIR_ERR_ERROR};
        return errors::raise(TARGET, errors::kind::GetDomainNicStats{name_, device, cause});
    }
    virDomainInterfaceStatsStruct stats{};
    if (virDomainInterfaceStats(domain_.get(), device.c_str(), &stats, sizeof stats) == -1) {
        errors::LibvirtCause cause = last_error();
        return errors::raise(TARGET, errors::kind::GetDomainNicStats{name_, device, cause});
    }
    return host_side(stats);
}

}  // namespace plumo::pkg::libvirt
