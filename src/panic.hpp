#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace plumo {

// Installs the process-wide handler for fatal internal errors: uncaught exceptions and
// std::terminate take the same road as panic().
void install_panic_hook();

// Fatal internal error: logs one "Panic error ..." line (once logging is up), writes the same
// words to standard error, and ends the process at once with status 70, without unwinding or
// any further clean-up.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// An internal invariant; its failure is a fatal internal error.
inline void ensure(bool condition, std::string_view message,
                   std::source_location where = std::source_location::current()) {
    if (!condition) panic(message, where);
}

// Runs the body of a thread of our own: an exception escaping it is a fatal internal error
// ("<what> failed: <reason>"), never a thread that ends in silence.
template <typename Body>
void panic_on_escape(std::string_view what, Body&& body,
                     std::source_location where = std::source_location::current()) {
    try {
        body();
    } catch (const std::exception& e) {
        panic(std::string(what) + " failed: " + e.what(), where);
    } catch (...) {
        panic(std::string(what) + " failed", where);
    }
}

inline constexpr int EXIT_PANIC = 70;

}  // namespace plumo
