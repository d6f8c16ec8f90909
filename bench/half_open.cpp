#include "half_open.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "util/unique_fd.hpp"

namespace plumo::bench {
namespace {

// The first 100 bytes of a ClientHello whose record announces 512: a client that has sent
// half its hello and waits (a slow link, or one that means to hold the connection).
std::array<unsigned char, 100> half_hello() {
    std::array<unsigned char, 100> bytes{};
    const unsigned char head[] = {
        0x16, 0x03, 0x01, 0x02, 0x00,  // handshake record, 512 bytes
        0x01, 0x00, 0x01, 0xfc,        // ClientHello, 508 bytes
        0x03, 0x03,                    // legacy version TLS 1.2
    };
    std::copy(std::begin(head), std::end(head), bytes.begin());
    for (size_t i = sizeof head; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    return bytes;
}

util::UniqueFd connect_from(const sockaddr_in& source, const sockaddr_in& target) {
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        return util::UniqueFd();
    }
    return fd;
}

}  // namespace

int hold_half_open(const char* source_ip, int port, int count, int hold_seconds) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, source_ip, &source.sin_addr) != 1 ||
        ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr) != 1) {
        std::fprintf(stderr, "bench_server: bad address %s\n", source_ip);
        return 2;
    }
    const auto hello = half_hello();
    std::vector<util::UniqueFd> held;
    held.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        util::UniqueFd fd = connect_from(source, target);
        if (!fd) continue;
        if (::send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(hello.size())) {
            continue;
        }
        held.push_back(std::move(fd));
    }
    std::printf("open %zu\n", held.size());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(hold_seconds));
    // How many the server had closed by then (a read finds the end at once).
    size_t closed = 0;
    for (const auto& fd : held) {
        char byte;
        ssize_t n = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    std::printf("closed_by_server %zu\n", closed);
    std::fflush(stdout);
    return 0;
}

}  // namespace plumo::bench
