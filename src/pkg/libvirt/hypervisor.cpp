#include "pkg/libvirt/hypervisor.hpp"

#include <libvirt/virterror.h>

#include <cstdlib>

#include "pkg/libvirt/detail/bounded_open.hpp"
#include "pkg/libvirt/detail/host_side.hpp"
#include "pkg/libvirt/detail/init.hpp"
#include "pkg/libvirt/detail/last_error.hpp"
#include "util/utf8.hpp"

namespace plumo::pkg::libvirt {
namespace {

constexpr unsigned int ALL_DOMAINS =
    VIR_CONNECT_LIST_DOMAINS_ACTIVE | VIR_CONNECT_LIST_DOMAINS_INACTIVE;

// Takes the handles out of libvirt's array (freeing it) so each is released exactly once,
// whatever happens to the listing afterwards.
std::vector<DomainHandle> adopt(virDomainPtr* array, int count) {
    std::vector<DomainHandle> handles;
    handles.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) handles.emplace_back(array[i]);
    std::free(array);
    return handles;
}

std::string uuid_or_unknown(virDomainPtr domain) {
    char uuid[VIR_UUID_STRING_BUFLEN] = {};
    if (virDomainGetUUIDString(domain, uuid) != 0) return "unknown";
    return uuid;
}

template <typename View>
std::vector<View> select(const std::vector<BaseVM>& inventory, bool (*matches)(std::string_view)) {
    std::vector<View> views;
    for (const BaseVM& vm : inventory) {
        if (matches(vm.name())) views.emplace_back(vm);
    }
    return views;
}

}  // namespace

Result<Libvirt> Libvirt::open(const std::string& uri, const Timeouts& timeouts) {
    init_libvirt();
    auto opened = open_within(uri, timeouts.open);
    if (!opened) {
        return errors::Error(errors::kind::ConnectLibvirt{uri, std::move(opened).take_error()});
    }
    virConnectPtr conn = *opened;
    // In-process drivers (the test driver) have no daemon to lose and refuse keep-alive with
    // VIR_ERR_NO_SUPPORT; their connection works all the same.
    virConnectSetKeepAlive(conn, timeouts.keepalive_interval, timeouts.keepalive_count);
    return Libvirt(conn);
}

Libvirt& Libvirt::operator=(Libvirt&& other) noexcept {
    if (this != &other) {
        [[maybe_unused]] Result<void> closed = close();
        conn_ = std::exchange(other.conn_, nullptr);
    }
    return *this;
}

Libvirt::~Libvirt() {
    [[maybe_unused]] Result<void> closed = close();
}

Result<void> Libvirt::close() {
    if (conn_ == nullptr) return {};
    if (virConnectClose(std::exchange(conn_, nullptr)) == -1) {
        return errors::Error(errors::kind::DropLibvirt{last_error()});
    }
    return {};
}

Result<std::vector<BaseVM>> Libvirt::get_all_base_vm() const {
    virDomainPtr* array = nullptr;
    int count = virConnectListAllDomains(conn_, &array, ALL_DOMAINS);
    if (count < 0) return errors::Error(errors::kind::GetAllDomain{last_error()});
    std::vector<DomainHandle> handles = adopt(array, count);
    std::vector<BaseVM> vms;
    vms.reserve(handles.size());
    for (DomainHandle& handle : handles) {
        Result<BaseVM> vm = BaseVM::from_handle(std::move(handle));
        if (!vm) return std::move(vm).take_error();
        vms.push_back(std::move(vm).value());
    }
    return vms;
}

bool Libvirt::alive() const {
    return conn_ != nullptr && virConnectIsAlive(conn_) == 1;
}

Result<BaseVM> BaseVM::from_handle(DomainHandle handle) {
    const char* name = virDomainGetName(handle.get());
    if (name == nullptr) {
        // libvirt's error first: asking for the UUID overwrites it.
        errors::LibvirtCause cause = last_error();
        return errors::Error(errors::kind::GetDomainName{uuid_or_unknown(handle.get()), cause});
    }
    return BaseVM(util::decode_utf8_lossy(name), std::move(handle));
}

DomainIdentity BaseVM::identity() const {
    DomainIdentity identity;
    if (virDomainGetUUID(domain_.get(), identity.uuid.data()) != 0) identity.uuid = {};
    identity.id = static_cast<int>(virDomainGetID(domain_.get()));
    return identity;
}

Result<NicTraffic> BaseVM::get_nic_traffic(const std::string& device) const {
    // libvirt takes a C string: a NUL inside the name would silently read another device.
    if (device.find('\0') != device.npos) {
        errors::LibvirtCause cause{VIR_ERR_INVALID_ARG, VIR_FROM_NONE,
                                   "device name holds a NUL byte", VIR_ERR_ERROR};
        return errors::Error(errors::kind::GetDomainNicStats{name_, device, cause});
    }
    virDomainInterfaceStatsStruct stats{};
    if (virDomainInterfaceStats(domain_.get(), device.c_str(), &stats, sizeof stats) == -1) {
        return errors::Error(errors::kind::GetDomainNicStats{name_, device, last_error()});
    }
    return host_side(stats);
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
