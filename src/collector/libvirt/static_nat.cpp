#include "collector/libvirt/static_nat.hpp"

#include "errors/report.hpp"

namespace plumo::collector::libvirt {

namespace router = pkg::router;

router::SNatMap collect_snat_traffic(const std::vector<pkg::libvirt::VirtualRouterVM>& routers,
                                     const pkg::helper::HostHelper& helper,
                                     const router::RouterAccess& access, WorkPool& workers,
                                     size_t* unread) {
    using Reading = errors::Result<router::SnatReading>;
    InOrder<Reading> readings = workers.map<Reading>(
        routers.size(), [&](size_t i) { return router::read_router(routers[i], helper, access); });
    router::SNatMap merged;
    if (unread) *unread = 0;
    for (size_t i = 0; i < routers.size(); ++i) {
        Reading reading = readings.take(i);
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

}  // namespace plumo::collector::libvirt
