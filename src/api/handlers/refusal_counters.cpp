#include "api/handlers/refusal_counters.hpp"

#include "host_name.hpp"

namespace plumo::api::handlers {

void count_refusal(Refusal refusal) {
    static plumo::metrics::LazyFamilies<plumo::metrics::MetricType::counter,
                                        REFUSAL_FAMILIES.size()>
        families(REFUSAL_FAMILIES);
    families[static_cast<size_t>(refusal)].with({host_name()}).increment();
}

}  // namespace plumo::api::handlers
