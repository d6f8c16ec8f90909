#include "collector/libvirt/router_readings.hpp"

#include "errors/report.hpp"

namespace plumo::collector::libvirt {

namespace router = pkg::router;

router::SNatMap merge_router_readings(
    size_t count, const std::function<RouterReading(size_t)>& read, WorkPool& workers,
    size_t* unread, const std::function<void(size_t, const RouterReading&)>& seen) {
    InOrder<RouterReading> readings = workers.map<RouterReading>(count, read);
    router::SNatMap merged;
    if (unread) *unread = 0;
    for (size_t i = 0; i < count; ++i) {
        RouterReading reading = readings.take(i);
        if (seen) seen(i, reading);
        if (!reading) {
            errors::report(reading.error());
            if (unread) ++*unread;
            continue;
        }
        for (const errors::Finding& finding : reading->findings) errors::report(finding);
        for (auto& [key, traffic] : reading->table) merged.insert_or_assign(key, traffic);
    }
    return merged;
}

router::SNatMap collect_snat_traffic(const std::vector<pkg::libvirt::VirtualRouterVM>& routers,
                                     const pkg::helper::HostHelper& helper,
                                     const router::RouterAccess& access, WorkPool& workers,
                                     size_t* unread) {
    return merge_router_readings(
        routers.size(), [&](size_t i) { return router::read_router(routers[i], helper, access); },
        workers, unread);
}

}  // namespace plumo::collector::libvirt
