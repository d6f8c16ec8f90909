#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace vm_helper {

// One address of a domain's interface as libvirt reports it from one source.
struct ReportedAddress {
    std::string mac;
    bool ipv4;
    std::string address;  // without the prefix length
};

enum class AddressSource { agent, lease };

// A connection to libvirt at $LIBVIRT_DEFAULT_URI (qemu:///system when unset), through the
// client library loaded at run time: linked in, the library and its dependencies would be
// loaded and relocated at every start, about 9 ms of CPU for each call of the helper, although
// most calls never need it.
class LibvirtClient {
  public:
    // Loads the library and connects; a read-only connection cannot ask the guest agent.
    static Result<std::unique_ptr<LibvirtClient>> open(bool read_only);
    ~LibvirtClient();
    LibvirtClient(const LibvirtClient&) = delete;
    LibvirtClient& operator=(const LibvirtClient&) = delete;

    // The live definition of the domain NAME (its configuration when it is not running).
    Result<std::string> domain_xml(const std::string& name);
    // Every address libvirt reports for the domain's interfaces from `source`, in its order.
    Result<std::vector<ReportedAddress>> addresses(const std::string& name, AddressSource source);

    struct Api;
    struct Key {};  // only open() makes one
    explicit LibvirtClient(Key);

  private:
    Result<void*> domain(const std::string& name);

    std::unique_ptr<Api> api_;
    void* library_ = nullptr;
    void* connection_ = nullptr;
    void* domain_ = nullptr;
    std::string domain_name_;
};

}  // namespace vm_helper
