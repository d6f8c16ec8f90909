#include "build_info.hpp"

#include <plumo_revision.hpp>

namespace plumo {
namespace {

std::string compiler() {
#if defined(__clang__)
    return "clang++ " __clang_version__;
#elif defined(__GNUC__)
    return "g++ " __VERSION__;
#else
    return "unknown";
#endif
}

}  // namespace

const BuildInfo& build_info() {
    static const BuildInfo info{PLUMO_VERSION, PLUMO_REVISION, compiler()};
    return info;
}

std::string version_line(const std::string& program) {
    const BuildInfo& info = build_info();
    return program + " " + info.version + " (revision " + info.revision + ", " + info.compiler +
           ")";
}

}  // namespace plumo
