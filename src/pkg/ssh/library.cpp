#include "pkg/ssh/library.hpp"

#include <string>

namespace plumo::pkg::ssh {

bool library_ready() {
    static const bool ready = libssh2_init(0) == 0;
    return ready;
}

errors::GeneralCause library_cause(LIBSSH2_SESSION* session) {
    char* message = nullptr;
    int length = 0;
    int code = libssh2_session_last_error(session, &message, &length, 0);
    std::string text = message != nullptr && length > 0 ? std::string(message, length)
                                                        : std::string("unknown error");
    return errors::GeneralCause::library(text + " (libssh2 error " + std::to_string(code) + ")");
}

}  // namespace plumo::pkg::ssh
