#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "unit_file.hpp"

namespace plumo::contrib {

// A directory of the test that stands for one of the host's: the host's `path` is `source`.
struct HostPath {
    std::filesystem::path source;
    std::string path;
};

// A command line that runs a program confined as a unit's [Service] directives confine its
// service, without systemd (scripts/unit-sandbox.sh, then bwrap), or why there is none.
struct UnitSandbox {
    std::vector<std::string> argv;
    std::string error;
};

// Rebuilds the file-system view, the capabilities, the umask, the host name namespace, the
// working directory and the environment the directives give `command`, on a host whose
// `host` paths are the test's; `scratch` is an empty directory of the test's for the
// sandbox's own /proc. Directives that systemd alone enforces (system call filters, address
// families, namespaces and the like) are named in unit_sandbox.cpp and not rebuilt; any
// directive it does not know, or a value it cannot rebuild, is an error.
UnitSandbox unit_sandbox(const std::vector<Directive>& service, const std::vector<HostPath>& host,
                         const std::filesystem::path& scratch,
                         const std::vector<std::string>& command);

}  // namespace plumo::contrib
