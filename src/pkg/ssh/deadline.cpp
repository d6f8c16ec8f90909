#include "pkg/ssh/deadline.hpp"

#include "util/text.hpp"

namespace plumo::pkg::ssh {

bool Deadline::bound(LIBSSH2_SESSION* session) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now());
    if (left.count() <= 0) return false;  // libssh2 would take 0 for no bound at all
    libssh2_session_set_timeout(session, static_cast<long>(left.count()));
    return true;
}

errors::GeneralCause Deadline::cause() const {
    return errors::GeneralCause::plain("timed out after " + util::duration_text(budget_) +
                                       " (connect, login and command together)");
}

}  // namespace plumo::pkg::ssh
