#pragma once

#include <chrono>
#include <string>

#include "errors/result.hpp"

namespace plumo::pkg::shell {

// How long a host command may run before it is killed with its whole process group.
inline constexpr std::chrono::milliseconds COMMAND_TIMEOUT{std::chrono::seconds(30)};

// Runs `cmd` as `bash -c cmd` with stdin from /dev/null and returns its standard output,
// verbatim, when it exits 0 with UTF-8 output. Every failure (start, wait, time-out, output
// past its cap, failure exit, non-UTF-8 text) is a RunCommand holding the command line and
// the cause. Calls from several threads at once are independent of each other.
errors::Result<std::string> run_command(std::string cmd,
                                        std::chrono::milliseconds timeout = COMMAND_TIMEOUT);

}  // namespace plumo::pkg::shell
