#include "http/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/connection_table.hpp"
#include "http/deadline.hpp"
#include "http/http1_session.hpp"
#include "http/http2_session.hpp"
#include "http/limits.hpp"
#include "http/preface.hpp"

namespace plumo::http {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The first phase of a clear-text connection: read until the protocol is known.
class PlainDetector : public std::enable_shared_from_this<PlainDetector> {
  public:
    PlainDetector(Socket socket, Service service, std::shared_ptr<ConnectionSlot> slot,
                  const Timeouts& timeouts)
        : timeouts_(timeouts),
          slot_(std::move(slot)),
          stream_(std::move(socket)),
          deadline_(stream_.executor(), [this] { stream_.close(); }),
          service_(std::move(service)),
          head_deadline_(Clock::now() + timeouts.head) {}

    void start(bool http2) {
        if (slot_) {
            slot_->set_closer([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->stream_.close();
            });
        }
        if (!http2) return hand_over(Protocol::http1);
        deadline_.set(head_deadline_, [this] { return shared_from_this(); });
        read();
    }

  private:
    void read() {
        stream_.async_read([self = shared_from_this()](error_code ec, std::string_view bytes) {
            // The peer left or the deadline passed. The timer holds the connection too: without
            // the stop, a client gone before deciding would keep its socket open until the head
            // deadline.
            if (ec) return self->deadline_.stop();
            self->first_bytes_ += bytes;
            if (Protocol protocol = detect_protocol(self->first_bytes_);
                protocol != Protocol::undecided) {
                return self->hand_over(protocol);
            }
            self->read();
        });
    }

    void hand_over(Protocol protocol) {
        deadline_.stop();
        auto serve = protocol == Protocol::http2 ? serve_http2 : serve_http1;
        serve(std::move(stream_), first_bytes_, std::move(service_), std::move(slot_), timeouts_,
              head_deadline_);
    }

    const Timeouts timeouts_;
    // Released last: the connection counts as open until all else of it is gone.
    std::shared_ptr<ConnectionSlot> slot_;
    Stream stream_;
    Deadline deadline_;
    Service service_;
    Clock::time_point head_deadline_;
    std::string first_bytes_;
};

// What a TLS listener answers to a client that speaks clear text to it: no page, just why.
constexpr std::string_view PLAIN_TEXT_REFUSAL =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// The first phase of a TLS connection: the handshake, after which ALPN decides the protocol.
class TlsHandshake : public std::enable_shared_from_this<TlsHandshake> {
  public:
    TlsHandshake(Socket socket, std::shared_ptr<TlsContext> context, Service service,
                 std::shared_ptr<ConnectionSlot> slot, const ConnectionSettings& settings)
        : timeouts_(settings.timeouts),
          slot_(std::move(slot)),
          socket_(std::move(socket)),
          context_(std::move(context)),
          deadline_(socket_.get_executor(), [this] { close(); }),
          service_(std::move(service)),
          head_deadline_(Clock::now() + settings.timeouts.head),
          http2_(settings.http2) {}

    // The handshake and the first request head share the head deadline.
    void start() {
        if (slot_) {
            slot_->set_closer([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->close();
            });
        }
        deadline_.set(head_deadline_, [this] { return shared_from_this(); });
        await_first_byte();
    }

  private:
    // A TLS client opens with a handshake record; anything else is a clear-text client.
    void await_first_byte() {
        socket_.async_wait(Socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (ec) return self->close();
            unsigned char first = 0;
            ssize_t n = ::recv(self->socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                return self->await_first_byte();
            }
            if (n <= 0) return self->close();
            constexpr unsigned char HANDSHAKE_RECORD = 0x16;
            if (first != HANDSHAKE_RECORD) return self->refuse_plain_text();
            self->handshake();
        });
    }

    void refuse_plain_text() {
        Stream plain(std::move(socket_));
        stream_.emplace(std::move(plain));
        refusal_ = boost::asio::buffer(PLAIN_TEXT_REFUSAL.data(), PLAIN_TEXT_REFUSAL.size());
        stream_->async_write(
            {&refusal_, 1}, [] {},
            [self = shared_from_this()](error_code ec) {
                if (ec) return self->close();
                // The rest of the client's request is read and dropped, so that the refusal
                // reaches it (see Stream::async_linger).
                self->deadline_.set(Clock::now() + self->timeouts_.linger, [self] { return self; });
                self->stream_->async_linger([self] { self->close(); });
            });
    }

    void handshake() {
        stream_.emplace(std::move(socket_), std::move(context_));
        stream_->async_handshake([self = shared_from_this()](error_code ec) {
            if (ec) return self->close();
            self->deadline_.stop();
            bool h2 = self->http2_ && self->stream_->alpn() == "h2";
            auto serve = h2 ? serve_http2 : serve_http1;
            serve(std::move(*self->stream_), {}, std::move(self->service_), std::move(self->slot_),
                  self->timeouts_, self->head_deadline_);
        });
    }

    void close() {
        deadline_.stop();
        if (stream_) return stream_->close();
        error_code ignored;
        socket_.close(ignored);
    }

    const Timeouts timeouts_;
    // Released last: the connection counts as open until all else of it is gone.
    std::shared_ptr<ConnectionSlot> slot_;
    Socket socket_;
    std::shared_ptr<TlsContext> context_;
    std::optional<Stream> stream_;
    Deadline deadline_;
    Service service_;
    Clock::time_point head_deadline_;
    bool http2_;
    boost::asio::const_buffer refusal_;
};

}  // namespace

void serve_connection(Socket socket, Service service, const ConnectionSettings& settings,
                      std::shared_ptr<ConnectionSlot> slot) {
    auto executor = socket.get_executor();
    if (settings.tls_context) {
        auto context = settings.tls_context();
        if (!context) return;
        auto handshake = std::make_shared<TlsHandshake>(
            std::move(socket), std::move(context), std::move(service), std::move(slot), settings);
        boost::asio::post(executor, [handshake] { handshake->start(); });
        return;
    }
    auto detector = std::make_shared<PlainDetector>(std::move(socket), std::move(service),
                                                    std::move(slot), settings.timeouts);
    bool http2 = settings.http2_now ? settings.http2_now() : settings.http2;
    boost::asio::post(executor, [detector, http2] { detector->start(http2); });
}

}  // namespace plumo::http
