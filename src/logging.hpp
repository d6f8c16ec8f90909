#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "log_target.hpp"

namespace plumo::logging {

enum class Level { error, warn, info, debug, trace };

inline constexpr const char* LOG_FILE = "../logs/exporter.log";

// Opens LOG_FILE for append (never creating directories) and installs the process-wide
// logger with threshold DEBUG. Called once at start-up; a second call fails.
std::error_code setup_logging();

// Same as setup_logging, for tests that log to a file of their own.
std::error_code setup_logging_at(const std::string& path);

// True once a logger is installed and the threshold admits `level`; before that nothing is
// admitted, so callers skip formatting messages nobody will see.
bool enabled(Level level);

void log(Level level, Target target, std::string_view message);

inline void error(Target t, std::string_view m) {
    log(Level::error, t, m);
}
inline void warn(Target t, std::string_view m) {
    log(Level::warn, t, m);
}
inline void info(Target t, std::string_view m) {
    log(Level::info, t, m);
}

}  // namespace plumo::logging
