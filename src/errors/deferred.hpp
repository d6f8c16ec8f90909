#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "errors/result.hpp"
#include "logging.hpp"

namespace plumo::errors {

// An error met on a worker thread, kept whole until the thread that logs reaches it in its
// own order: the error and the target it is logged under. Nothing is logged or counted
// until it is raised.
struct Unraised {
    logging::Target target;
    Error error;

    // Logs and counts it now, exactly as raise() would have where it was met.
    Error raise() && { return errors::raise(target, std::move(error)); }
};

// A value, or an error that has not been logged or counted yet.
template <typename T>
using Deferred = Result<T, Unraised>;

// The ordinary result of `deferred`: its error, if it holds one, is raised now.
template <typename T>
Result<T> raise_now(Deferred<T> deferred) {
    if (deferred) return std::move(deferred).value();
    return std::move(deferred).take_error().raise();
}

// The log records of a piece of work done away from the logging thread, in the order they
// were made, to be written later in the order of the work they belong to.
class Journal {
  public:
    void warn(logging::Target target, std::string message);
    void error(Unraised error);

    // The value of `deferred`, or nothing with its error recorded.
    template <typename T>
    std::optional<T> value_of(Deferred<T> deferred) {
        if (deferred) return std::move(deferred).value();
        error(std::move(deferred).take_error());
        return std::nullopt;
    }

    // Writes the records in order, raising (and so counting) the errors, and forgets them.
    void replay();

  private:
    struct Warning {
        logging::Target target;
        std::string message;
    };
    std::vector<std::variant<Warning, Unraised>> records_;
};

}  // namespace plumo::errors
