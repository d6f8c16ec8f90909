#include "libvirt_client.hpp"

#include <dlfcn.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <cstdlib>

namespace vm_helper {

struct LibvirtClient::Api {
    decltype(&virSetErrorFunc) set_error_func;
    decltype(&virGetLastErrorMessage) last_error;
    decltype(&virConnectOpen) open;
    decltype(&virConnectOpenReadOnly) open_read_only;
    decltype(&virConnectClose) close;
    decltype(&virDomainLookupByName) lookup;
    decltype(&virDomainFree) free_domain;
    decltype(&virDomainGetXMLDesc) xml;
    decltype(&virDomainInterfaceAddresses) addresses;
    decltype(&virDomainInterfaceFree) free_interface;

    std::string error() const {
        const char* m = last_error();
        return m ? m : "unknown libvirt error";
    }
};

namespace {

// libvirt prints every error on standard error unless told otherwise; the helper says what
// failed itself, on one line.
void keep_quiet(void*, virErrorPtr) {}

template <typename F>
bool load(void* library, const char* symbol, F& into) {
    into = reinterpret_cast<F>(::dlsym(library, symbol));
    return into != nullptr;
}

}  // namespace

Result<std::unique_ptr<LibvirtClient>> LibvirtClient::open(bool read_only) {
    auto c = std::make_unique<LibvirtClient>(Key{});
    c->library_ = ::dlopen("libvirt.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!c->library_) {
        const char* why = ::dlerror();
        return Failure{std::string("cannot load libvirt's client library: ") +
                       (why ? why : "dlopen failed")};
    }
    c->api_ = std::make_unique<Api>();
    Api& a = *c->api_;
    if (!load(c->library_, "virSetErrorFunc", a.set_error_func) ||
        !load(c->library_, "virGetLastErrorMessage", a.last_error) ||
        !load(c->library_, "virConnectOpen", a.open) ||
        !load(c->library_, "virConnectOpenReadOnly", a.open_read_only) ||
        !load(c->library_, "virConnectClose", a.close) ||
        !load(c->library_, "virDomainLookupByName", a.lookup) ||
        !load(c->library_, "virDomainFree", a.free_domain) ||
        !load(c->library_, "virDomainGetXMLDesc", a.xml) ||
        !load(c->library_, "virDomainInterfaceAddresses", a.addresses) ||
        !load(c->library_, "virDomainInterfaceFree", a.free_interface)) {
        return Failure{"libvirt's client library lacks a function this helper needs"};
    }
    a.set_error_func(nullptr, keep_quiet);
    const char* env = std::getenv("LIBVIRT_DEFAULT_URI");
    const char* uri = env && *env ? env : "qemu:///system";
    virConnectPtr conn = read_only ? a.open_read_only(uri) : a.open(uri);
    if (!conn) return Failure{std::string("cannot connect to ") + uri + ": " + a.error()};
    c->connection_ = conn;
    return c;
}

LibvirtClient::LibvirtClient(Key) {}

LibvirtClient::~LibvirtClient() {
    if (domain_) api_->free_domain(static_cast<virDomainPtr>(domain_));
    if (connection_) api_->close(static_cast<virConnectPtr>(connection_));
    // The library stays loaded: its threads and atexit handlers may still refer to it.
}

Result<void*> LibvirtClient::domain(const std::string& name) {
    if (domain_ && domain_name_ == name) return domain_;
    if (domain_) api_->free_domain(static_cast<virDomainPtr>(domain_));
    domain_ = api_->lookup(static_cast<virConnectPtr>(connection_), name.c_str());
    domain_name_ = name;
    if (!domain_) return Failure{"failed to get domain '" + name + "': " + api_->error()};
    return domain_;
}

Result<std::string> LibvirtClient::domain_xml(const std::string& name) {
    auto d = domain(name);
    if (!d.ok()) return d.error();
    char* xml = api_->xml(static_cast<virDomainPtr>(d.value()), 0);
    if (!xml) return Failure{"cannot read the definition of '" + name + "': " + api_->error()};
    std::string text(xml);
    std::free(xml);
    return text;
}

Result<std::vector<ReportedAddress>> LibvirtClient::addresses(const std::string& name,
                                                              AddressSource source) {
    auto d = domain(name);
    if (!d.ok()) return d.error();
    virDomainInterfacePtr* ifaces = nullptr;
    const int n =
        api_->addresses(static_cast<virDomainPtr>(d.value()), &ifaces,
                        source == AddressSource::agent ? VIR_DOMAIN_INTERFACE_ADDRESSES_SRC_AGENT
                                                       : VIR_DOMAIN_INTERFACE_ADDRESSES_SRC_LEASE,
                        0);
    if (n < 0) return Failure{api_->error()};
    std::vector<ReportedAddress> out;
    for (int i = 0; i < n; ++i) {
        const virDomainInterfacePtr iface = ifaces[i];
        for (unsigned j = 0; j < iface->naddrs; ++j) {
            const virDomainIPAddressPtr a = &iface->addrs[j];
            out.push_back({iface->hwaddr ? iface->hwaddr : "", a->type == VIR_IP_ADDR_TYPE_IPV4,
                           a->addr ? a->addr : ""});
        }
        api_->free_interface(iface);
    }
    std::free(ifaces);
    return out;
}

}  // namespace vm_helper
