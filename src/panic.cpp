#include "panic.hpp"

#include <unistd.h>

#include <exception>
#include <string>

#include "logging.hpp"

namespace plumo {
namespace {

[[noreturn]] void on_terminate() {
    std::string message = "terminate called without an active exception";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            message = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            message = "uncaught exception of unknown type";
        }
    }
    panic(message);
}

}  // namespace

void install_panic_hook() {
    std::set_terminate(on_terminate);
}

void panic(std::string_view message, std::source_location where) {
    std::string line = "Panic error panicked at '";
    line.append(message);
    line += "', ";
    line += where.file_name();
    line += ':';
    line += std::to_string(where.line());
    line += ':';
    line += std::to_string(where.column());
    line += ", exiting plumo exporter.";
    if (logging::enabled(logging::Level::error)) {
        logging::error(logging::Target::plumo_exporter, line);
    }
    // The journal keeps standard error, not the log file: the reason for the exit goes there
    // too, in the same words. One write, so that it cannot interleave with another thread's.
    std::string report = "ERROR plumo_exporter: " + line + "\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, report.data(), report.size());
    ::_exit(EXIT_PANIC);
}

}  // namespace plumo
