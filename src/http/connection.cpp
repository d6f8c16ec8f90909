#include "http/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "http/client_hello.hpp"
#include "http/connection_core.hpp"
#include "http/connection_table.hpp"
#include "http/limits.hpp"
#include "http/preface.hpp"

namespace plumo::http {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The first phase of a clear-text connection: read until the protocol is known.
class PlainDetector final : public Phase<PlainDetector> {
  public:
    PlainDetector(ConnectionParts parts, bool http2) : Phase(std::move(parts)), http2_(http2) {}

    void start(std::string_view) override {
        take_over();
        if (!http2_) return hand_over(Protocol::http1, {});
        expire_at(head_deadline());
        read();
    }

  private:
    void read() {
        stream().async_read([self = self()](error_code ec, std::string_view bytes) {
            // The peer left or the deadline passed.
            if (ec) return self->close();
            self->first_bytes_ += bytes;
            if (Protocol protocol = detect_protocol(self->first_bytes_);
                protocol != Protocol::undecided) {
                return self->hand_over(protocol, self->first_bytes_);
            }
            self->read();
        });
    }

    const bool http2_;
    std::string first_bytes_;
};

// What a TLS listener answers to a client that speaks clear text to it: no page, just why.
constexpr std::string_view PLAIN_TEXT_REFUSAL =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// The first phase of a TLS connection: the client's hello, then the handshake, after which
// ALPN decides the protocol.
class TlsHandshake final : public Phase<TlsHandshake> {
  public:
    TlsHandshake(ConnectionParts parts, std::shared_ptr<TlsContext> context,
                 std::shared_ptr<ConnectionSlot> handshake, bool http2)
        : Phase(std::move(parts)),
          handshake_slot_(std::move(handshake)),
          context_(std::move(context)),
          http2_(http2) {}

    // The handshake has a deadline of its own; the first request head must be in by the head
    // deadline, counted from the same start.
    void start(std::string_view) override {
        take_over(handshake_slot_.get());
        expire_at(std::min(head_deadline(), Clock::now() + timeouts().handshake));
        await_hello();
    }

  private:
    // The most of a hello looked at in place; one buffer per loop thread serves every
    // connection waiting for one.
    static constexpr size_t HELLO_PEEK_BYTES = 20 * 1024;

    void await_hello() {
        stream().async_wait_readable([self = self()](error_code ec) {
            if (ec) return self->close();
            self->look_at_hello();
        });
    }

    // A TLS client opens with a handshake record; anything else is a clear-text client. The
    // bytes stay in the socket until the whole hello is there: only then does the stream
    // become TLS, with its buffers.
    void look_at_hello() {
        thread_local std::array<unsigned char, HELLO_PEEK_BYTES> peeked;
        ssize_t n =
            ::recv(stream().native_handle(), peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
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
        if (!set_low_water(low_water_)) return handshake();
        await_hello();
    }

    bool set_low_water(size_t bytes) {
        int value = static_cast<int>(bytes);
        return ::setsockopt(stream().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value,
                            sizeof value) == 0;
    }

    void refuse_plain_text() {
        handshake_slot_.reset();
        refusal_ = boost::asio::buffer(PLAIN_TEXT_REFUSAL.data(), PLAIN_TEXT_REFUSAL.size());
        // The rest of the client's request is read and dropped, so that the refusal reaches
        // it (see Stream::async_linger).
        stream().async_write(
            {&refusal_, 1}, [] {},
            [self = self()](error_code ec) {
                if (ec) return self->close();
                self->linger();
            });
    }

    void handshake() {
        if (low_water_ > 1) set_low_water(1);
        stream().start_tls(std::move(context_));
        stream().async_handshake([self = self()](error_code ec) {
            if (ec) return self->close();
            self->handshake_slot_.reset();
            bool h2 = self->http2_ && self->stream().alpn() == "h2";
            self->hand_over(h2 ? Protocol::http2 : Protocol::http1, {});
        });
    }

    // Its place among the handshakes under way, given up once the handshake is over.
    std::shared_ptr<ConnectionSlot> handshake_slot_;
    std::shared_ptr<TlsContext> context_;
    const bool http2_;
    // The receive low-water mark set on the socket while a hello comes in pieces (1: none).
    size_t low_water_ = 1;
    boost::asio::const_buffer refusal_;
};

}  // namespace

void serve_connection(Socket socket, Service service, const ConnectionSettings& settings,
                      std::shared_ptr<ConnectionSlot> slot,
                      std::shared_ptr<ConnectionSlot> handshake) {
    auto executor = socket.get_executor();
    std::shared_ptr<TlsContext> context;
    if (settings.tls_context) {
        context = settings.tls_context();
        if (!context) return;
    }
    ConnectionParts parts{std::move(slot), Stream(std::move(socket)), std::move(service),
                          settings.timeouts, Clock::now() + settings.timeouts.head};
    std::shared_ptr<ConnectionCore> first;
    if (context) {
        first = std::make_shared<TlsHandshake>(std::move(parts), std::move(context),
                                               std::move(handshake), settings.http2);
    } else {
        bool http2 = settings.http2_now ? settings.http2_now() : settings.http2;
        first = std::make_shared<PlainDetector>(std::move(parts), http2);
    }
    boost::asio::post(executor, [first] { first->start({}); });
}

}  // namespace plumo::http
