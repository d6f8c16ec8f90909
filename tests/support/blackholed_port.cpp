#include "blackholed_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "support.hpp"

namespace plumo::testing {

BlackholedPort::BlackholedPort()
    : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      filler_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // A port of the tests' own range: one the kernel picks from its ephemeral range may be
    // unavailable while a flood of short connections beside this test holds that range.
    addr.sin_port = htons(free_port());
    socklen_t length = sizeof addr;
    auto* any = reinterpret_cast<sockaddr*>(&addr);
    if (!listener_ || !filler_ || ::bind(listener_.get(), any, sizeof addr) != 0 ||
        ::listen(listener_.get(), 0) != 0 || ::getsockname(listener_.get(), any, &length) != 0) {
        throw std::runtime_error("cannot listen on a port to blackhole");
    }
    port_ = ntohs(addr.sin_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(filler_.get(), any, sizeof addr) != 0) {
        throw std::runtime_error("cannot fill the blackholed port's queue");
    }
}

}  // namespace plumo::testing
