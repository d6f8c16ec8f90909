#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "collector/libvirt/work_pool.hpp"
#include "pkg/helper/host_helper.hpp"
#include "pkg/libvirt/hypervisor.hpp"
#include "pkg/router/static_nat.hpp"

namespace plumo::collector::libvirt {

using RouterReading = errors::Result<pkg::router::SnatReading>;

// The merged static-NAT map of one pass over `count` routers. `read(i)` reads router i; the
// routers are read side by side on `workers`. Then, in list order, `seen(i, reading)` (when
// given) looks at each reading, what it met is reported (the failure that ended it, or the
// warnings and bad lines of its output) and its table merged, a later router's entry replacing
// an earlier one's for the same key. The log, the counters and the map are thus those of
// reading the routers one after another. A router that cannot be reached or read adds
// nothing; no routers means no command at all. Every reading has ended on return. When
// `unread` is given it is set to the number of routers that could not be read.
pkg::router::SNatMap merge_router_readings(
    size_t count, const std::function<RouterReading(size_t)>& read, WorkPool& workers,
    size_t* unread = nullptr, const std::function<void(size_t, const RouterReading&)>& seen = {});

// The same for `routers`, each read from start to end: its address from `helper`, the login
// with `access`, its script.
pkg::router::SNatMap collect_snat_traffic(const std::vector<pkg::libvirt::VirtualRouterVM>& routers,
                                          const pkg::helper::HostHelper& helper,
                                          const pkg::router::RouterAccess& access,
                                          WorkPool& workers, size_t* unread = nullptr);

}  // namespace plumo::collector::libvirt
