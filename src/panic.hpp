#pragma once

#include <source_location>
#include <string_view>

namespace plumo {

// Installs the process-wide handler for fatal internal errors: uncaught exceptions and
// std::terminate take the same road as panic().
void install_panic_hook();

// Fatal internal error: logs one "Panic error ..." line (once logging is up) and ends the
// process at once with status 70, without unwinding or any further clean-up.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// An internal invariant; its failure is a fatal internal error.
inline void ensure(bool condition, std::string_view message,
                   std::source_location where = std::source_location::current()) {
    if (!condition) panic(message, where);
}

inline constexpr int EXIT_PANIC = 70;

}  // namespace plumo
