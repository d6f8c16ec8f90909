#include "rabbitmq_gate.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <stdexcept>

#include "support.hpp"

namespace plumo::testing::amqp {

BrokerGate::BrokerGate(uint16_t broker_port) : broker_port_(broker_port) {
    listener_ = util::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A port of the tests' own range, not one the kernel picks from its ephemeral range (see
    // free_port).
    sockaddr_in addr = loopback(free_port());
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("the broker gate cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    wake_ = util::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

BrokerGate::~BrokerGate() {
    thread_.request_stop();
    wake();
    thread_.join();
}

size_t BrokerGate::open() const {
    std::lock_guard lock(mutex_);
    return links_.size();
}

void BrokerGate::cut() {
    std::lock_guard lock(mutex_);
    for (Link& link : links_) {
        ::shutdown(link.client.get(), SHUT_RDWR);
        ::shutdown(link.broker.get(), SHUT_RDWR);
    }
    links_.clear();  // closes them; the thread's poll wakes for the descriptors it watched
    wake();
}

void BrokerGate::wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void BrokerGate::accept_one() {
    util::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    ++accepted_;
    util::UniqueFd broker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback(broker_port_);
    if (::connect(broker.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::lock_guard lock(mutex_);
    links_.push_back({std::move(client), std::move(broker)});
}

void BrokerGate::run(std::stop_token stop) {
    char buf[65536];
    while (!stop.stop_requested()) {
        std::vector<pollfd> fds = {{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        {
            std::lock_guard lock(mutex_);
            for (const Link& link : links_) {
                fds.push_back({link.client.get(), POLLIN, 0});
                fds.push_back({link.broker.get(), POLLIN, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
            continue;  // links may have gone: poll them afresh
        }
        if (fds[1].revents & POLLIN) accept_one();
        std::lock_guard lock(mutex_);
        for (size_t i = 2; i + 1 < fds.size(); i += 2) {
            size_t at = (i - 2) / 2;
            if (at >= links_.size() || links_[at].client.get() != fds[i].fd) break;
            bool ended = false;
            for (auto [from, to] :
                 {std::pair{fds[i], fds[i + 1].fd}, std::pair{fds[i + 1], fds[i].fd}}) {
                if (ended || from.revents == 0) continue;
                ssize_t n = ::read(from.fd, buf, sizeof buf);
                ended = n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
            }
            if (ended) links_[at] = {};  // closed below, both ends
        }
        std::erase_if(links_, [](const Link& link) { return !link.client; });
    }
}

}  // namespace plumo::testing::amqp
