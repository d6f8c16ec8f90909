#include "pkg/ssh/handles.hpp"

#include <sys/socket.h>

namespace plumo::pkg::ssh {

void Session::abandon() const {
    if (socket) ::shutdown(socket.get(), SHUT_RDWR);
}

}  // namespace plumo::pkg::ssh
