#include "metrics/build_info_gauge.hpp"

#include "build_info.hpp"
#include "host_name.hpp"
#include "metrics/registry.hpp"

namespace plumo::metrics {

void register_build_info() {
    static GaugeFamily family("plumo_build_info",
                              "1, labelled with the version, the git revision and the compiler of "
                              "the running build",
                              {"HOST", "compiler", "revision", "version"});
    const BuildInfo& info = build_info();
    family.with({host_name(), info.compiler, info.revision, info.version}).set(1);
}

}  // namespace plumo::metrics
