#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace plumo::testing::abuse {

// Hostile clients come from here, a loopback address off the allow-list: they reach the
// protocol machinery but not the handlers, as an outsider would.
inline constexpr const char* OUTSIDER = "127.0.0.2";

// A TCP client socket from `source` to 127.0.0.1 whose sends give up after a short while,
// closed on destruction (with a reset when asked, as a crashed client would leave).
class Socket {
  public:
    Socket(uint16_t port, const char* source);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool connected() const { return connected_; }
    // False once the service no longer takes bytes (it closed, or its buffers are full).
    bool send(const std::string& bytes);
    // Reads until the service closes or `timeout_ms` passes; true if it closed.
    bool read_until_closed(int timeout_ms);
    // Appends what arrives within `timeout` to `into`; false when nothing came (the service
    // closed, or the time passed).
    bool receive(std::string& into, std::chrono::milliseconds timeout);
    // Whether the service has closed the connection, looked at without waiting (nothing read).
    bool closed_now() const;
    void reset_on_close();

  private:
    int fd_;
    bool connected_ = false;
};

// One kind of hostile connection: does its harm on a connected socket, which closes when it
// goes out of scope. `needs_close` marks kinds the service must end by itself promptly (it
// got a request it cannot serve); `run` returns whether it did.
struct Attack {
    std::string name;
    bool needs_close;
    std::function<bool(Socket&, std::mt19937&)> run;
};

// Malformed, truncated and oversized HTTP/1.1 requests and HTTP/2 sessions (garbage after the
// preface, floods, broken HPACK, huge header blocks).
const std::vector<Attack>& attacks();

// Opening bytes of a connection that then goes quiet: nothing, a partial HTTP/1.1 head, the
// HTTP/2 preface alone, or the preface and a SETTINGS frame.
std::string idle_opening(size_t index);

// Bytes of a client that asks for many expositions and never reads one.
std::string greedy_requests(bool http2);

// One byte of a request head at a time: the head the slow clients trickle.
std::string slow_head();

}  // namespace plumo::testing::abuse
