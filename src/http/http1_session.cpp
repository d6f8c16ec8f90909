#include "http/http1_session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "http/limits.hpp"

namespace plumo::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::asio::ip::tcp;
using boost::system::error_code;

bool is_parse_error(const error_code& ec) {
    static const auto& category = bhttp::make_error_code(bhttp::error::bad_target).category();
    return ec.category() == category && ec != bhttp::error::end_of_stream &&
           ec != bhttp::error::partial_message;
}

// A request body that is counted off as it is parsed and never stored or copied, so its size
// costs no memory.
struct DiscardedBody {
    struct value_type {};

    struct reader {
        template <bool IS_REQUEST, class Fields>
        reader(bhttp::header<IS_REQUEST, Fields>&, value_type&) {}

        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            ec = {};
            return boost::asio::buffer_size(buffers);
        }

        void finish(error_code& ec) { ec = {}; }
    };
};

// What an idle keep-alive connection reads the next request into.
constexpr size_t IDLE_READ_BYTES = 512;

class Http1Session : public std::enable_shared_from_this<Http1Session> {
  public:
    Http1Session(tcp::socket socket, Service service, std::shared_ptr<const void> hold)
        : hold_(std::move(hold)), stream_(std::move(socket)), service_(std::move(service)) {}

    void start(std::string_view first_bytes, std::chrono::steady_clock::time_point head_deadline) {
        buffer_.commit(boost::asio::buffer_copy(buffer_.prepare(first_bytes.size()),
                                                boost::asio::buffer(first_bytes)));
        stream_.expires_at(head_deadline);
        read_head();
    }

  private:
    void read_head() {
        parser_.emplace();
        parser_->header_limit(MAX_HEAD_BYTES);
        // Bodies are discarded, so any size is fine. (Boost 1.74 compares lengths against an
        // empty limit as exceeded, so no boost::none here.)
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        bhttp::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](error_code ec, size_t) { self->on_head(ec); });
    }

    void on_head(error_code ec) {
        if (ec == bhttp::error::header_limit)
            return refuse(bhttp::status::request_header_fields_too_large);
        if (is_parse_error(ec)) return refuse(bhttp::status::bad_request);
        if (ec) return close();
        const auto& head = parser_->get();
        request_ = Request{std::string(head.method_string()), std::string(head.target())};
        drain_body();
    }

    // One read at a time, so that a body idle for too long ends the connection while one that
    // keeps coming may take as long as it needs.
    void drain_body() {
        if (parser_->is_done()) return respond();
        stream_.expires_after(IDLE_TIMEOUT);
        bhttp::async_read_some(stream_, buffer_, *parser_,
                               [self = shared_from_this()](error_code ec, size_t) {
                                   if (ec) return self->close();
                                   self->drain_body();
                               });
    }

    void respond() {
        const auto& head = parser_->get();
        bool head_only = head.method() == bhttp::verb::head;
        Response answer = service_(std::move(request_));
        body_ = std::move(answer.body);
        std::string_view body = body_ ? std::string_view(*body_) : std::string_view();
        response_ = {};
        response_.result(answer.status);
        response_.version(head.version());
        for (const auto& [name, value] : answer.headers) response_.set(name, value);
        response_.content_length(body.size());
        // A HEAD response announces the length of the body it leaves out.
        if (!head_only) response_.body() = {body.data(), body.size()};
        bool keep_alive = head.keep_alive();
        parser_.reset();
        send(keep_alive);
    }

    // Answers a request that cannot be served and closes the connection.
    void refuse(bhttp::status status) {
        body_.reset();
        response_ = {};
        response_.result(status);
        response_.version(11);
        response_.content_length(0);
        send(false);
    }

    void send(bool keep_alive) {
        response_.keep_alive(keep_alive);
        stream_.expires_after(IDLE_TIMEOUT);
        bhttp::async_write(stream_, response_,
                           [self = shared_from_this(), keep_alive](error_code ec, size_t) {
                               // The body may be a large exposition: not kept while idling.
                               self->response_ = {};
                               self->body_.reset();
                               if (ec || !keep_alive) return self->close();
                               self->await_next();
                           });
    }

    // Between requests: the next head may already be buffered (pipelining); otherwise the
    // connection may idle, and once its first byte arrives the head must follow in time. While
    // it idles it keeps only a small buffer for what comes next, whatever a large head or body
    // made the buffer grow to; a usual request head fits, so it rarely takes a second read.
    void await_next() {
        if (buffer_.size() > 0) {
            stream_.expires_after(HEAD_TIMEOUT);
            return read_head();
        }
        if (buffer_.capacity() > IDLE_READ_BYTES) buffer_.shrink_to_fit();
        stream_.expires_after(IDLE_TIMEOUT);
        stream_.async_read_some(buffer_.prepare(IDLE_READ_BYTES),
                                [self = shared_from_this()](error_code ec, size_t n) {
                                    self->buffer_.commit(n);
                                    if (ec) return self->close();
                                    self->stream_.expires_after(HEAD_TIMEOUT);
                                    self->read_head();
                                });
    }

    void close() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    // Released last: the connection counts as open until all else of it is gone.
    std::shared_ptr<const void> hold_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<DiscardedBody>> parser_;
    Service service_;
    Request request_;
    std::shared_ptr<const std::string> body_;
    bhttp::response<bhttp::span_body<const char>> response_;
};

}  // namespace

void serve_http1(tcp::socket socket, std::string_view first_bytes, Service service,
                 std::shared_ptr<const void> hold,
                 std::chrono::steady_clock::time_point head_deadline) {
    auto session =
        std::make_shared<Http1Session>(std::move(socket), std::move(service), std::move(hold));
    session->start(first_bytes, head_deadline);
}

}  // namespace plumo::http
