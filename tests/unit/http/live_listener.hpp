#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "http/server.hpp"
#include "runtime.hpp"
#include "support.hpp"

namespace plumo::testing {

// A listener on 127.0.0.1 served by the real accept loop (http::serve) on a runtime of its own
// with `loops` event loops, until the test ends.
class LiveListener {
  public:
    LiveListener(unsigned loops, http::ServiceFactory service_for,
                 http::ServerSettings settings = {})
        : runtime_(loops) {
        auto bound = http::bind_listener(
            runtime_.io(), *util::parse_socket_addr("127.0.0.1:" + std::to_string(free_port())));
        if (!bound) throw std::runtime_error(bound.error());
        acceptor_.emplace(std::move(bound).value());
        port_ = acceptor_->local_endpoint().port();
        thread_ = std::thread(
            [this, service_for = std::move(service_for), settings = std::move(settings)]() mutable {
                (void)http::serve(runtime_.loops(), *acceptor_, std::move(service_for), settings);
            });
    }
    ~LiveListener() {
        // The accept under way fails (EINVAL) and the loop returns.
        ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
        thread_.join();
        runtime_.shutdown();
    }
    LiveListener(const LiveListener&) = delete;
    LiveListener& operator=(const LiveListener&) = delete;

    uint16_t port() const { return port_; }
    Runtime& runtime() { return runtime_; }

  private:
    Runtime runtime_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace plumo::testing
