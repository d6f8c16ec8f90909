#include "pkg/libvirt/libvirt.hpp"

#include <cstdlib>

#include "pkg/libvirt/bounded_open.hpp"
#include "pkg/libvirt/init.hpp"
#include "pkg/libvirt/last_error.hpp"

namespace plumo::pkg::libvirt {
namespace {

constexpr logging::Target TARGET = logging::Target::libvirt;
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

}  // namespace

Result<Libvirt> Libvirt::open(const std::string& uri, const Timeouts& timeouts) {
    init_libvirt();
    auto opened = open_within(uri, timeouts.open);
    if (auto* cause = std::get_if<errors::LibvirtCause>(&opened)) {
        return errors::raise(TARGET, errors::kind::ConnectLibvirt{uri, std::move(*cause)});
    }
    virConnectPtr conn = std::get<virConnectPtr>(opened);
    // In-process drivers (the test driver) have no daemon to lose and refuse keep-alive with
    // VIR_ERR_NO_SUPPORT; their connection works all the same.
    virConnectSetKeepAlive(conn, timeouts.keepalive_interval, timeouts.keepalive_count);
    return Libvirt(conn);
}

Libvirt& Libvirt::operator=(Libvirt&& other) noexcept {
    if (this != &other) {
        close();
        conn_ = std::exchange(other.conn_, nullptr);
    }
    return *this;
}

Libvirt::~Libvirt() {
    close();
}

void Libvirt::close() {
    if (conn_ == nullptr) return;
    int rc = virConnectClose(std::exchange(conn_, nullptr));
    if (rc == -1) {
        errors::LibvirtCause cause = last_error();
        errors::raise(TARGET, errors::kind::DropLibvirt{cause});
    }
}

Result<std::vector<BaseVM>> Libvirt::get_all_base_vm() const {
    virDomainPtr* array = nullptr;
    int count = virConnectListAllDomains(conn_, &array, ALL_DOMAINS);
    if (count < 0) {
        errors::LibvirtCause cause = last_error();
        return errors::raise(TARGET, errors::kind::GetAllDomain{cause});
    }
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

}  // namespace plumo::pkg::libvirt
