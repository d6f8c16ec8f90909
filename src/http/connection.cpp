#include "http/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client_hello.hpp"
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

// The first phase of a TLS connection: the client's hello, then the handshake, after which
// ALPN decides the protocol.
class TlsHandshake : public std::enable_shared_from_this<TlsHandshake> {
  public:
    TlsHandshake(Socket socket, std::shared_ptr<TlsContext> context, Service service,
                 std::shared_ptr<ConnectionSlot> slot, std::shared_ptr<ConnectionSlot> handshake,
                 const ConnectionSettings& settings)
        : timeouts_(settings.timeouts),
          slot_(std::move(slot)),
          handshake_slot_(std::move(handshake)),
          socket_(std::move(socket)),
          context_(std::move(context)),
          deadline_(socket_.get_executor(), [this] { close(); }),
          service_(std::move(service)),
          head_deadline_(Clock::now() + settings.timeouts.head),
          http2_(settings.http2) {}

    // The handshake has a deadline of its own; the first request head must be in by the head
    // deadline, counted from the same start.
    void start() {
        auto closer = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->close();
        };
        if (slot_) slot_->set_closer(closer);
        if (handshake_slot_) handshake_slot_->set_closer(closer);
        deadline_.set(std::min(head_deadline_, Clock::now() + timeouts_.handshake),
                      [this] { return shared_from_this(); });
        await_hello();
    }

  private:
    // The most of a hello looked at in place; one buffer per loop thread serves every
    // connection waiting for one.
    static constexpr size_t HELLO_PEEK_BYTES = 20 * 1024;

    void await_hello() {
        socket_.async_wait(Socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (ec) return self->close();
            self->look_at_hello();
        });
    }

    // A TLS client opens with a handshake record; anything else is a clear-text client. The
    // bytes stay in the socket until the whole hello is there: only then is the TLS stream,
    // with its buffers, made.
    void look_at_hello() {
        thread_local std::array<unsigned char, HELLO_PEEK_BYTES> peeked;
        ssize_t n =
            ::recv(socket_.native_handle(), peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return await_hello();
        }
        if (n <= 0) return close();
        HelloExtent extent =
            client_hello_extent({peeked.data(), static_cast<size_t>(n)}, peeked.size());
        switch (extent.kind) {
            case HelloExtent::Kind::not_tls:
                return refuse_plain_text();
            case HelloExtent::Kind::complete:
                return handshake();
            case HelloExtent::Kind::incomplete:
                break;
        }
        // Woken short of what was awaited: the peer has closed, or the system is short of
        // memory; the handshake finds out which.
        if (extent.bytes <= low_water_) return handshake();
        // The socket wakes its reader only once that much is in (or the peer closes), so a
        // hello arriving in pieces costs one wake-up, not one per piece.
        low_water_ = extent.bytes;
        int bytes = static_cast<int>(low_water_);
        if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) !=
            0) {
            return handshake();
        }
        await_hello();
    }

    void refuse_plain_text() {
        handshake_slot_.reset();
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
        if (low_water_ > 1) {
            int one = 1;
            ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        }
        stream_.emplace(std::move(socket_), std::move(context_));
        stream_->async_handshake([self = shared_from_this()](error_code ec) {
            if (ec) return self->close();
            self->deadline_.stop();
            self->handshake_slot_.reset();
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
    // Its place among the handshakes under way, given up once the handshake is over.
    std::shared_ptr<ConnectionSlot> handshake_slot_;
    Socket socket_;
    std::shared_ptr<TlsContext> context_;
    std::optional<Stream> stream_;
    Deadline deadline_;
    Service service_;
    Clock::time_point head_deadline_;
    bool http2_;
    // The receive low-water mark set on the socket while a hello comes in pieces (1: none).
    size_t low_water_ = 1;
    boost::asio::const_buffer refusal_;
};

}  // namespace

void serve_connection(Socket socket, Service service, const ConnectionSettings& settings,
                      std::shared_ptr<ConnectionSlot> slot,
                      std::shared_ptr<ConnectionSlot> handshake) {
    auto executor = socket.get_executor();
    if (settings.tls_context) {
        auto context = settings.tls_context();
        if (!context) return;
        auto tls = std::make_shared<TlsHandshake>(std::move(socket), std::move(context),
                                                  std::move(service), std::move(slot),
                                                  std::move(handshake), settings);
        boost::asio::post(executor, [tls] { tls->start(); });
        return;
    }
    auto detector = std::make_shared<PlainDetector>(std::move(socket), std::move(service),
                                                    std::move(slot), settings.timeouts);
    bool http2 = settings.http2_now ? settings.http2_now() : settings.http2;
    boost::asio::post(executor, [detector, http2] { detector->start(http2); });
}

}  // namespace plumo::http
