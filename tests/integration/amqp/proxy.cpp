#include "proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support.hpp"

namespace plumo::testing::amqp {
namespace {

void put16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xff));
}

}  // namespace

std::string close_payload(uint16_t class_id, uint16_t method_id, uint16_t code,
                          const std::string& text) {
    std::string out;
    put16(out, class_id);
    put16(out, method_id);
    put16(out, code);
    out.push_back(static_cast<char>(text.size()));
    return out + text;
}

RecordingProxy::RecordingProxy(uint16_t target_port, const std::string& listen_address)
    : target_port_(target_port) {
    sockaddr_storage addr{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    socklen_t len = 0;
    if (::inet_pton(AF_INET, listen_address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, listen_address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        len = sizeof *v6;
    } else {
        throw std::runtime_error("proxy: not an address: " + listen_address);
    }
    // A port of the tests' own range, not one the kernel picks from its ephemeral range (see
    // free_port).
    const uint16_t port = htons(free_port());
    if (addr.ss_family == AF_INET) {
        v4->sin_port = port;
    } else {
        v6->sin6_port = port;
    }
    listener_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listener_);
        throw std::runtime_error("proxy cannot listen on " + listen_address);
    }
    port_ = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

RecordingProxy::~RecordingProxy() {
    thread_.request_stop();
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(listener_);
    ::close(wake_);
}

std::string RecordingProxy::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void RecordingProxy::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0 || (fds[0].revents & POLLIN)) continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        forward(client, stop);
        ::close(client);
    }
}

void RecordingProxy::forward(int client, std::stop_token& stop) {
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(target_port_);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(upstream);
        return;
    }
    char buf[65536];
    while (!stop.stop_requested()) {
        pollfd fds[3] = {{wake_, POLLIN, 0}, {client, POLLIN, 0}, {upstream, POLLIN, 0}};
        if (::poll(fds, 3, -1) <= 0) continue;
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents) {
            ssize_t n = ::read(client, buf, sizeof buf);
            if (n <= 0) break;
            {
                std::lock_guard lock(mutex_);
                sent_.append(buf, static_cast<size_t>(n));
            }
            if (::send(upstream, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        if (fds[2].revents) {
            ssize_t n = ::read(upstream, buf, sizeof buf);
            if (n <= 0) break;
            if (::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
    }
    ::close(upstream);
}

}  // namespace plumo::testing::amqp
