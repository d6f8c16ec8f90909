#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace plumo::bench {

// Writes a libvirt test-driver host to `path`: `routers` virtual routers, then the tenant VMs
// numbered `tenants` (naming.hpp), each with `nics` NICs. False when the file cannot be written.
bool write_host(std::span<const size_t> tenants, size_t nics, size_t routers, const char* path);

// The tenant numbers `first` to `first + count - 1`.
std::vector<size_t> tenant_range(size_t first, size_t count);

}  // namespace plumo::bench
