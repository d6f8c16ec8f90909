#pragma once

#include <libvirt/libvirt.h>

#include <string>
#include <vector>

#include "pkg/libvirt/base_vm.hpp"
#include "pkg/libvirt/result.hpp"
#include "pkg/libvirt/timeouts.hpp"

namespace plumo::pkg::libvirt {

// One read-write hypervisor connection, closed when released.
class Libvirt {
  public:
    // Opens `uri`; ConnectLibvirt (counted under the URI) on failure, also when the daemon
    // stays silent past `timeouts.open`. Calls on the connection are cut by keep-alive: a
    // daemon that stops answering fails the call under way with libvirt's keep-alive error.
    static Result<Libvirt> open(const std::string& uri, const Timeouts& timeouts = {});

    Libvirt(Libvirt&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Libvirt& operator=(Libvirt&& other) noexcept;
    Libvirt(const Libvirt&) = delete;
    Libvirt& operator=(const Libvirt&) = delete;
    // Closes the connection; a failing close is logged as DropLibvirt and goes no further.
    ~Libvirt();

    // Every domain, active or not, in libvirt's order. All or nothing: GetAllDomain, or the
    // GetDomainName of the first domain whose name cannot be read.
    Result<std::vector<BaseVM>> get_all_base_vm() const;

    virConnectPtr connection() const { return conn_; }

  private:
    explicit Libvirt(virConnectPtr conn) : conn_(conn) {}
    void close();

    virConnectPtr conn_ = nullptr;
};

}  // namespace plumo::pkg::libvirt
