#include "http/connection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <string_view>

#include "http/http1_session.hpp"
#include "http/http2_session.hpp"
#include "http/limits.hpp"
#include "http/preface.hpp"

namespace plumo::http {
namespace {

using boost::asio::ip::tcp;

// The first phase of a connection: read until the protocol is known.
class Detector : public std::enable_shared_from_this<Detector> {
  public:
    Detector(tcp::socket socket, Service service, std::shared_ptr<const void> hold)
        : hold_(std::move(hold)),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          service_(std::move(service)),
          deadline_(std::chrono::steady_clock::now() + HEAD_TIMEOUT) {}

    void start() {
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->socket_.close(ec);
        });
        read();
    }

  private:
    // Reads no more than deciding takes, the preface's length at most: an undecided connection
    // holds no read buffer beyond these few bytes, and the session reads the rest.
    void read() {
        socket_.async_read_some(
            boost::asio::buffer(first_bytes_.data() + have_, first_bytes_.size() - have_),
            [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                // The peer left or the deadline passed. The timer holds the connection too:
                // without the cancel, a client gone before deciding would keep its socket
                // open until the head deadline.
                if (ec) {
                    self->timer_.cancel();
                    return;
                }
                self->have_ += n;
                self->decide();
            });
    }

    void decide() {
        std::string_view first_bytes(first_bytes_.data(), have_);
        switch (detect_protocol(first_bytes)) {
            case Protocol::undecided:
                read();
                return;
            case Protocol::http1:
                timer_.cancel();
                serve_http1(std::move(socket_), first_bytes, std::move(service_), std::move(hold_),
                            deadline_);
                return;
            case Protocol::http2:
                timer_.cancel();
                serve_http2(std::move(socket_), first_bytes, std::move(service_), std::move(hold_),
                            deadline_);
                return;
        }
    }

    // Released last: the connection counts as open until all else of it is gone.
    std::shared_ptr<const void> hold_;
    tcp::socket socket_;
    boost::asio::steady_timer timer_;
    Service service_;
    std::chrono::steady_clock::time_point deadline_;
    std::array<char, CLIENT_PREFACE.size()> first_bytes_;
    size_t have_ = 0;
};

}  // namespace

void serve_connection(tcp::socket socket, Service service, std::shared_ptr<const void> hold) {
    auto executor = socket.get_executor();
    auto detector =
        std::make_shared<Detector>(std::move(socket), std::move(service), std::move(hold));
    boost::asio::post(executor, [detector] { detector->start(); });
}

}  // namespace plumo::http
