#pragma once

#include <string>

namespace plumo {

// What this binary is: its version (the project's), the git revision it was built from
// ("unknown" outside a checkout) and the compiler that built it.
struct BuildInfo {
    std::string version;
    std::string revision;
    std::string compiler;
};

const BuildInfo& build_info();

// "plumo-exporter 0.1.0 (revision 0123456789ab, g++ 12.2.0)": the one line of --version.
std::string version_line(const std::string& program);

}  // namespace plumo
