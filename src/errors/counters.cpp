#include "errors/counters.hpp"

namespace plumo::errors {

CounterFamily& failure_family(size_t tag) {
    static metrics::LazyFamilies<metrics::MetricType::counter, FAILURE_FAMILIES.size()> families(
        FAILURE_FAMILIES);
    return families[tag];
}

}  // namespace plumo::errors
