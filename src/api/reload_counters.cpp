#include "api/reload_counters.hpp"

#include "host_name.hpp"

namespace plumo::api {

void count_reload_failure(ReloadFailure failure) {
    static metrics::LazyFamilies<metrics::MetricType::counter, RELOAD_FAMILIES.size()> families(
        RELOAD_FAMILIES);
    families[static_cast<size_t>(failure)].with({host_name()}).increment();
}

}  // namespace plumo::api
