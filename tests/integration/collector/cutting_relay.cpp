#include "cutting_relay.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string>

#include "support.hpp"

namespace plumo::testing {
namespace {

// The program number of libvirt's remote protocol (keep-alive messages have another).
constexpr uint32_t REMOTE_PROGRAM = 0x20008086;

uint32_t big_endian(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The calls of the client's side of the stream, read as they pass: each message is its total
// length (4 bytes, itself included), program, version, procedure, then the rest of its header
// and its body.
class Calls {
  public:
    // Takes in what the client sent; true once it holds a call of `procedure`.
    bool take(const char* data, size_t n, uint32_t procedure) {
        for (size_t i = 0; i < n;) {
            if (left_ > 0) {
                size_t skipped = std::min(left_, n - i);
                left_ -= skipped;
                i += skipped;
                continue;
            }
            head_ += data[i++];
            if (head_.size() < 16) continue;
            uint32_t length = big_endian(head_, 0);
            if (big_endian(head_, 4) == REMOTE_PROGRAM && big_endian(head_, 12) == procedure) {
                return true;
            }
            left_ = length > 16 ? length - 16 : 0;
            head_.clear();
        }
        return false;
    }

  private:
    std::string head_;
    size_t left_ = 0;
};

}  // namespace

CuttingRelay::CuttingRelay(uint16_t daemon_port, uint32_t procedure)
    : daemon_port_(daemon_port),
      procedure_(procedure),
      listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      wake_(::eventfd(0, EFD_CLOEXEC)) {
    port_ = free_port();
    sockaddr_in addr = loopback(port_);
    int reuse = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
        throw std::runtime_error("the relay cannot listen");
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

CuttingRelay::~CuttingRelay() {
    thread_.request_stop();
    uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
}

void CuttingRelay::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd fds[] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
        util::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client) relay(client.get(), stop);
    }
}

void CuttingRelay::relay(int client, std::stop_token& stop) {
    util::UniqueFd daemon(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback(daemon_port_);
    if (::connect(daemon.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    Calls calls;
    std::array<char, 16384> buffer;
    while (!stop.stop_requested()) {
        pollfd fds[] = {{client, POLLIN, 0}, {daemon.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 || fds[2].revents != 0) return;
        for (int from = 0; from < 2; ++from) {
            if (fds[from].revents == 0) continue;
            ssize_t n = ::read(fds[from].fd, buffer.data(), buffer.size());
            if (n <= 0) return;
            if (from == 0 && calls.take(buffer.data(), static_cast<size_t>(n), procedure_)) {
                ++cuts_;
                ::shutdown(client, SHUT_RDWR);
                return;
            }
            int to = from == 0 ? daemon.get() : client;
            for (ssize_t sent = 0; sent < n;) {
                ssize_t w =
                    ::send(to, buffer.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (w <= 0) return;
                sent += w;
            }
        }
    }
}

}  // namespace plumo::testing
