#include "attacks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support.hpp"

namespace plumo::testing::abuse {
namespace {

const std::string PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload,
                  uint32_t declared_length) {
    std::string f;
    f += static_cast<char>((declared_length >> 16) & 0xff);
    f += static_cast<char>((declared_length >> 8) & 0xff);
    f += static_cast<char>(declared_length & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
    return f + payload;
}

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload = {}) {
    return frame(type, flags, stream, payload, static_cast<uint32_t>(payload.size()));
}

constexpr uint8_t DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, PING = 6, GOAWAY = 7,
                  WINDOW_UPDATE = 8, CONTINUATION = 9;
constexpr uint8_t END_STREAM = 1, END_HEADERS = 4;

std::string u32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// HPACK: GET, http, :path from the static table, then :authority "h".
std::string get_block(const std::string& path) {
    std::string block = "\x82\x86";
    if (path == "/") {
        block += '\x84';
    } else {
        block += '\x44';
        block += static_cast<char>(path.size());
        block += path;
    }
    return block + "\x41\x01h";
}

std::string h2_get(uint32_t stream, const std::string& path) {
    return frame(HEADERS, END_STREAM | END_HEADERS, stream, get_block(path));
}

std::string random_bytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// Sends the bytes and leaves: the service sees them end mid-request.
auto send_only(std::string bytes) {
    return [bytes](Socket& s, std::mt19937&) { return !s.send(bytes); };
}

// Sends the bytes, then waits for the service to answer and close.
auto send_and_wait(std::string bytes) {
    return [bytes](Socket& s, std::mt19937&) {
        s.send(bytes);
        return s.read_until_closed(3000);
    };
}

std::vector<Attack> build() {
    const std::string big(100 * 1024, 'a');
    std::string many_headers = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 8000; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
    many_headers += "\r\n";
    std::string pipelined_then_gone;
    for (int i = 0; i < 50; ++i) pipelined_then_gone += "GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n";

    std::string settings_flood = PREFACE;
    for (int i = 0; i < 2000; ++i)
        settings_flood += frame(SETTINGS, 0, 0, std::string("\x00\x03\x00\x00\x00\x64", 6));
    std::string ping_flood = PREFACE + frame(SETTINGS, 0, 0);
    for (int i = 0; i < 2000; ++i) ping_flood += frame(PING, 0, 0, "pingpong");
    std::string continuation_flood =
        PREFACE + frame(SETTINGS, 0, 0) + frame(HEADERS, 0, 1, get_block("/"));
    for (int i = 0; i < 100; ++i) {
        continuation_flood += frame(CONTINUATION, 0, 1,
                                    "\x40\x05x-big"
                                    "\x7f\xe9\x06" +
                                        std::string(1000, 'b'));
    }
    std::string rapid_reset = PREFACE + frame(SETTINGS, 0, 0);
    for (uint32_t id = 1; id < 2000; id += 2) {
        rapid_reset += h2_get(id, "/metrics") + frame(RST_STREAM, 0, id, u32(8));
    }

    return {
        // HTTP/1.1 that cannot be parsed: answered 400 (or 431) and closed.
        {"garbage request line", true, send_and_wait("GARBAGE\r\n\r\n")},
        {"unknown version", true, send_and_wait("GET / HTTP/7.3\r\n\r\n")},
        {"header without colon", true, send_and_wait("GET / HTTP/1.1\r\nNoColon\r\n\r\n")},
        {"NUL in target", true, send_and_wait(std::string("GET /\0x HTTP/1.1\r\n\r\n", 20))},
        {"conflicting lengths", true,
         send_and_wait("POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcde")},
        {"bad chunk size", true,
         send_and_wait("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n")},
        {"huge header value", true, send_and_wait("GET / HTTP/1.1\r\nX-A: " + big + "\r\n\r\n")},
        {"huge target", true, send_and_wait("GET /" + big + " HTTP/1.1\r\n\r\n")},
        {"eight thousand headers", true, send_and_wait(many_headers)},
        {"random bytes", false,
         [](Socket& s, std::mt19937& rng) {
             s.send("G" + random_bytes(rng, 1024));
             return s.read_until_closed(200);
         }},
        // Truncated: the client leaves mid-request.
        {"truncated head", false, send_only("GET /metrics HTTP/1.1\r\nHost:")},
        {"truncated body", false,
         send_only("POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n0123456789")},
        {"body announced as a terabyte", false,
         send_only("POST / HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n" +
                   std::string(64 * 1024, 'z'))},
        {"pipelined, gone before reading", false,
         [pipelined_then_gone](Socket& s, std::mt19937&) {
             s.send(pipelined_then_gone);
             s.reset_on_close();
             return false;
         }},
        {"truncated preface", false, send_only(PREFACE.substr(0, 13))},
        // HTTP/2: garbage after the preface and protocol abuse, ended with GOAWAY.
        {"garbage after the preface", true,
         [](Socket& s, std::mt19937& rng) {
             // Anything but SETTINGS first is a connection error.
             s.send(PREFACE + frame(DATA, 0, 1, random_bytes(rng, 512)) + random_bytes(rng, 512));
             return s.read_until_closed(3000);
         }},
        {"frame longer than allowed", true,
         send_and_wait(PREFACE + frame(SETTINGS, 0, 0) + frame(DATA, 0, 1, "x", 1 << 23))},
        {"broken HPACK", true,
         send_and_wait(PREFACE + frame(SETTINGS, 0, 0) +
                       frame(HEADERS, END_STREAM | END_HEADERS, 1, "\xff\xff\xff\xff\xff"))},
        {"even stream id", true, send_and_wait(PREFACE + frame(SETTINGS, 0, 0) + h2_get(2, "/"))},
        {"window overflow", true,
         send_and_wait(PREFACE + frame(SETTINGS, 0, 0) +
                       frame(WINDOW_UPDATE, 0, 0, u32(0x7fffffff)) +
                       frame(WINDOW_UPDATE, 0, 0, u32(0x7fffffff)))},
        {"SETTINGS flood", false, send_only(settings_flood)},
        {"PING flood", false, send_only(ping_flood)},
        {"huge header block in CONTINUATION frames", false, send_only(continuation_flood)},
        {"rapid reset", false, send_only(rapid_reset)},
        {"request then GOAWAY and garbage", false,
         send_only(PREFACE + frame(SETTINGS, 0, 0) + h2_get(1, "/metrics") +
                   frame(GOAWAY, 0, 0, u32(0) + u32(0)) + std::string(100, '\xee'))},
        {"truncated frame", false,
         send_only(PREFACE + frame(SETTINGS, 0, 0) +
                   frame(HEADERS, END_HEADERS, 1, "\x82\x86", 40))},
    };
}

}  // namespace

Socket::Socket(uint16_t port, const char* source)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limit{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Thousands of these end in TIME_WAIT on their port for a minute. Without the flag each
    // would keep a later listener (this test's next service, or another suite's) from binding
    // the wildcard address to that port, which free_port() may well hand out.
    int reuse = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // The source address alone: the port is chosen at connect, for this destination. Chosen
    // at bind, it must differ from every other socket's on that address, and a flood of short
    // connections (thousands a second) runs the range out for everybody on the machine,
    // the scraper a test times included.
    int no_port = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &no_port, sizeof no_port);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    sockaddr_in addr = loopback(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

Socket::~Socket() {
    ::close(fd_);
}

bool Socket::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool Socket::read_until_closed(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

bool Socket::receive(std::string& into, std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
}

bool Socket::closed_now() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

void Socket::reset_on_close() {
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

const std::vector<Attack>& attacks() {
    static const std::vector<Attack> all = build();
    return all;
}

std::string idle_opening(size_t index) {
    switch (index % 4) {
        case 0:
            return {};
        case 1:
            return "GET /metrics HTTP/1.1\r\nHost: h\r\n";
        case 2:
            return PREFACE;
        default:
            return PREFACE + frame(SETTINGS, 0, 0);
    }
}

std::string greedy_requests(bool http2) {
    std::string bytes;
    if (http2) {
        bytes = PREFACE + frame(SETTINGS, 0, 0);
        for (uint32_t id = 1; id < 200; id += 2) bytes += h2_get(id, "/metrics");
        return bytes;
    }
    for (int i = 0; i < 100; ++i) bytes += "GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n";
    return bytes;
}

std::string slow_head() {
    return "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\nAccept: */*\r\n";
}

}  // namespace plumo::testing::abuse
