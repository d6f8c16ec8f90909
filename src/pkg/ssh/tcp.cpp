#include "pkg/ssh/tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>

namespace plumo::pkg::ssh {
namespace {

using errors::GeneralCause;
using Clock = std::chrono::steady_clock;

struct AddrInfoFree {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

GeneralCause resolver_error(int rc) {
    if (rc == EAI_SYSTEM) return GeneralCause::os(errno);
    return {GeneralCause::Source::os,
            std::string(::gai_strerror(rc)) + " (resolver error " + std::to_string(rc) + ")"};
}

// Waits for a non-blocking connect to finish, for at most `timeout`.
int finish_connect(int fd, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ETIMEDOUT;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
}

std::variant<Socket, GeneralCause> connect_one(const addrinfo& ai,
                                               std::chrono::milliseconds timeout) {
    Socket socket(
        ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (!socket) return GeneralCause::os(errno);
    // Non-blocking only so that the connect can be bounded: an unreachable router must not
    // hold the collection pass for the system's minutes-long SYN retry.
    if (::connect(socket.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return GeneralCause::os(errno);
        if (int err = finish_connect(socket.fd(), timeout); err != 0) {
            return GeneralCause::os(err);
        }
    }
    int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return GeneralCause::os(errno);
    }
    return socket;
}

}  // namespace

std::variant<Socket, GeneralCause> connect_tcp(std::string_view host, uint16_t port,
                                               std::chrono::milliseconds timeout) {
    // A host name never holds a colon, so the text splits at the first one. An IPv6 literal
    // therefore leaves a port that is not a number and does not resolve; router addresses are
    // IPv4 link-local.
    std::string address = std::string(host) + ":" + std::to_string(port);
    size_t colon = address.find(':');
    std::string node = address.substr(0, colon);
    std::string service = address.substr(colon + 1);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(node.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return resolver_error(rc);
    }
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);

    std::variant<Socket, GeneralCause> last =
        GeneralCause::plain("could not resolve to any addresses");
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        last = connect_one(*ai, timeout);
        if (std::holds_alternative<Socket>(last)) break;
    }
    return last;
}

}  // namespace plumo::pkg::ssh
