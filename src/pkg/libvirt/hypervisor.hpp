#pragma once

#include <libvirt/libvirt.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors/result.hpp"
#include "pkg/helper/host_helper.hpp"
#include "pkg/libvirt/records.hpp"
#include "util/c_handle.hpp"

namespace plumo::pkg::libvirt {

using errors::Result;

// How long a hypervisor connection may stay silent. libvirt itself waits for every answer
// without end: a daemon that is frozen, or a remote host that drops our packets, would hold
// a pass for ever.
struct Timeouts {
    // The open runs before keep-alive can be set on the connection, so it gets a bound of its
    // own: the longest silence keep-alive tolerates below.
    std::chrono::milliseconds open{std::chrono::seconds(20)};
    // After `keepalive_interval` seconds without a message libvirt pings the daemon, then
    // again every interval; when `keepalive_count` pings in a row go unanswered it closes the
    // connection and the call under way fails. 5 s x 3 cuts a silent daemon off after 15 to
    // 20 s.
    int keepalive_interval = 5;
    unsigned keepalive_count = 3;
};

// Who a domain is, as libvirt shows it right now: its UUID, and its id, which a running domain
// gets anew at every start (an inactive one has none: -1).
struct DomainIdentity {
    std::array<unsigned char, VIR_UUID_BUFLEN> uuid{};
    int id = -1;

    bool operator==(const DomainIdentity&) const = default;
};

using DomainHandle = util::CHandle<std::remove_pointer_t<virDomainPtr>, virDomainFree>;

// One domain: its name and the handle it owns.
class BaseVM {
  public:
    // Takes the handle. A name libvirt cannot give fails with GetDomainName, naming the domain
    // by UUID (or "unknown"); the handle is released then too.
    static Result<BaseVM> from_handle(DomainHandle handle);

    // The domain name, invalid UTF-8 replaced by U+FFFD.
    const std::string& name() const { return name_; }
    virDomainPtr domain() const { return domain_.get(); }
    // Read from the handle as the listing gave it; asks libvirt nothing.
    DomainIdentity identity() const;

    // Its NICs, as the host helper answers for its name.
    Result<std::vector<helper::Nic>> get_nic(const helper::HostHelper& helper) const {
        return helper.get_nic(name());
    }

    // Counters of `device`, exchanged to the host side. GetDomainNicStats on failure.
    Result<NicTraffic> get_nic_traffic(const std::string& device) const;

  private:
    BaseVM(std::string name, DomainHandle domain)
        : name_(std::move(name)), domain_(std::move(domain)) {}

    std::string name_;
    DomainHandle domain_;
};

// One read-write hypervisor connection.
class Libvirt {
  public:
    // Opens `uri`; ConnectLibvirt on failure, also when the daemon stays silent past
    // `timeouts.open`. Calls on the connection are cut by keep-alive: a daemon that stops
    // answering fails the call under way with libvirt's keep-alive error.
    static Result<Libvirt> open(const std::string& uri, const Timeouts& timeouts = {});

    Libvirt(Libvirt&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Libvirt& operator=(Libvirt&& other) noexcept;
    Libvirt(const Libvirt&) = delete;
    Libvirt& operator=(const Libvirt&) = delete;
    // Closes a connection that close() has not: a failure then has nobody to go to.
    ~Libvirt();

    // Closes the connection, once every domain handle of it has been released; DropLibvirt
    // when libvirt fails to. The connection is gone either way.
    [[nodiscard]] Result<void> close();

    // Every domain, active or not, in libvirt's order. All or nothing: GetAllDomain, or the
    // GetDomainName of the first domain whose name cannot be read.
    Result<std::vector<BaseVM>> get_all_base_vm() const;

    // False once libvirt has seen the connection end: the daemon closed it or went away, or
    // keep-alive gave up on it. Asks the daemon nothing.
    bool alive() const;

    virConnectPtr connection() const { return conn_; }

  private:
    explicit Libvirt(virConnectPtr conn) : conn_(conn) {}

    virConnectPtr conn_ = nullptr;
};

// A platform appliance VM. What it offers is built on its name alone, once for every kind.
class SystemVM {
  public:
    virtual ~SystemVM() = default;
    virtual const BaseVM& vm() const = 0;
    const std::string& name() const { return vm().name(); }

    // Its link-local address, as the host helper answers for its name.
    Result<std::string> get_link_local_addr(const helper::HostHelper& helper) const {
        return helper.get_link_local_addr(name());
    }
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
    Result<std::vector<helper::Nic>> get_nic(const helper::HostHelper& helper) const {
        return vm_->get_nic(helper);
    }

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
