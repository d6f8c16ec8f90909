#include "pkg/ssh/tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "util/c_handle.hpp"
#include "util/poll.hpp"

namespace plumo::pkg::ssh {
namespace {

using errors::GeneralCause;

GeneralCause resolver_error(int rc) {
    if (rc == EAI_SYSTEM) return GeneralCause::os(errno);
    return {GeneralCause::Source::os,
            std::string(::gai_strerror(rc)) + " (resolver error " + std::to_string(rc) + ")"};
}

// Waits for a non-blocking connect to finish, until `until` at the latest: 0 or the errno.
int finish_connect(int fd, std::chrono::steady_clock::time_point until) {
    pollfd p{fd, POLLOUT, 0};
    int ready = util::poll_until(&p, 1, until);
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

errors::Result<util::UniqueFd, GeneralCause> connect_one(
    const addrinfo& ai, std::chrono::steady_clock::time_point until) {
    util::UniqueFd socket(
        ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (!socket) return GeneralCause::os(errno);
    // Non-blocking only so that the connect can be bounded: an unreachable router must not
    // hold the collection pass for the system's minutes-long SYN retry.
    if (::connect(socket.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return GeneralCause::os(errno);
        if (int err = finish_connect(socket.get(), until); err != 0) {
            return GeneralCause::os(err);
        }
    }
    int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return GeneralCause::os(errno);
    }
    return socket;
}

}  // namespace

errors::Result<util::UniqueFd, GeneralCause> connect_tcp(
    const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
    std::chrono::steady_clock::time_point deadline) {
    // The address text is "host:port", and a host name never holds a colon: an IPv6 literal
    // therefore names no address (router addresses are IPv4 link-local).
    if (host.find(':') != std::string::npos) return resolver_error(EAI_NONAME);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return resolver_error(rc);
    }
    util::CHandle<addrinfo, ::freeaddrinfo> list(found);

    errors::Result<util::UniqueFd, GeneralCause> last =
        GeneralCause::plain("could not resolve to any addresses");
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        last = connect_one(*ai, std::min(std::chrono::steady_clock::now() + timeout, deadline));
        if (last) break;
    }
    return last;
}

}  // namespace plumo::pkg::ssh
