#include "pkg/ssh/handles.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace plumo::pkg::ssh {

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int Socket::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Session::abandon() const {
    if (socket) ::shutdown(socket.fd(), SHUT_RDWR);
}

}  // namespace plumo::pkg::ssh
