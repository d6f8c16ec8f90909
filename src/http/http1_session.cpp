#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/optional/optional.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "http/connection_core.hpp"
#include "http/held_bytes.hpp"
#include "http/input_buffer.hpp"
#include "http/later_for.hpp"
#include "http/limits.hpp"
#include "util/text.hpp"

namespace plumo::http {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// What the input buffer of an idle keep-alive connection is cut back to.
constexpr size_t IDLE_INPUT_BYTES = 512;
// Bodies up to this size go out in one buffer with the head; larger ones from where they are.
constexpr size_t INLINE_BODY_BYTES = 1024;
// What a connection whose answer is made elsewhere may send meanwhile before it is no longer
// read: enough for a small body and a pipelined request.
constexpr size_t WATCHED_INPUT_BYTES = MAX_HEAD_BYTES + MAX_DROPPED_BODY_BYTES;
// The head buffer is let go of after a response when it grew past this.
constexpr size_t KEPT_HEAD_BYTES = 2048;
// The shortest end of a chunked body: "0\r\n\r\n".
constexpr size_t LAST_CHUNK_BYTES = 5;

// One request parsed in place: what a handler sees is kept, no other field is stored, and the
// body is counted off and discarded, so its size costs no memory. The parser stops after the
// head, so that the answer never waits for a body.
class RequestParser : public bhttp::basic_parser<true> {
  public:
    RequestParser() {
        header_limit(MAX_HEAD_BYTES);
        // Bodies are counted here instead (MAX_DROPPED_BODY_BYTES): a length past the limit
        // must still get its answer. (Boost 1.74 compares lengths against an empty limit as
        // exceeded, so no boost::none here.)
        body_limit(std::numeric_limits<std::uint64_t>::max());
        eager(false);
    }

    Request request;
    int version = 11;
    bool head_only = false;
    // A Transfer-Encoding field came: its last coding must then be chunked.
    bool transfer_encoding = false;
    // The client waits for a word from us before it sends the body ("Expect: 100-continue").
    bool expects_continue = false;

  private:
    void on_request_impl(bhttp::verb method, std::string_view method_string,
                         std::string_view target, int http_version, error_code&) override {
        request.method = method_string;
        request.target = target;
        version = http_version;
        head_only = method == bhttp::verb::head;
    }
    void on_response_impl(int, std::string_view, int, error_code&) override {}
    void on_field_impl(bhttp::field name, std::string_view, std::string_view value,
                       error_code&) override {
        switch (name) {
            case bhttp::field::accept_encoding:
                // Repeated fields of a list are one list (RFC 9110, 5.3).
                if (!request.accept_encoding.empty()) request.accept_encoding += ", ";
                request.accept_encoding += value;
                break;
            case bhttp::field::authorization:
                if (!has_authorization_) request.authorization = value;
                has_authorization_ = true;
                break;
            case bhttp::field::transfer_encoding:
                transfer_encoding = true;
                break;
            case bhttp::field::expect:
                expects_continue =
                    expects_continue ||
                    util::equals_ignoring_ascii_case(util::trim_whitespace(value), "100-continue");
                break;
            default:
                break;
        }
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    size_t on_body_impl(std::string_view body, error_code& ec) override {
        return count_body(body.size(), ec);
    }
    void on_chunk_header_impl(std::uint64_t, std::string_view, error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, std::string_view body, error_code& ec) override {
        return count_body(body.size(), ec);
    }
    void on_finish_impl(error_code&) override {}

    size_t count_body(size_t n, error_code& ec) {
        body_bytes_ += n;
        if (body_bytes_ > MAX_DROPPED_BODY_BYTES) ec = bhttp::error::body_limit;
        return n;
    }

    bool has_authorization_ = false;
    uint64_t body_bytes_ = 0;
};

// The head of a response in the bytes Beast's serializer gave for it: status line, the
// handler's fields in order, the content length, then the connection field that the version
// and keep-alive call for.
void write_head(std::string& out, int version, unsigned status,
                const std::vector<std::pair<std::string, std::string>>& fields, size_t length,
                bool keep_alive) {
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    std::array<char, 24> digits;
    out.append(digits.data(), std::to_chars(digits.begin(), digits.end(), status).ptr);
    out += ' ';
    out += bhttp::obsolete_reason(bhttp::int_to_status(status));
    out += "\r\n";
    for (const auto& [name, value] : fields) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "Content-Length: ";
    out.append(digits.data(), std::to_chars(digits.begin(), digits.end(), length).ptr);
    out += "\r\n";
    if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
    if (version != 10 && !keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
}

class Http1Session final : public Phase<Http1Session> {
  public:
    explicit Http1Session(ConnectionParts parts) : Phase(std::move(parts)) {}

    void start(std::string_view first_bytes) override {
        take_over();
        input_.append(first_bytes);
        head_deadline_ = head_deadline();
        parse_head();
    }

  private:
    using Step = void (Http1Session::*)();

    // Takes in what has been read of a head: answers once it is complete, reads on otherwise.
    void parse_head() {
        if (!parser_) parser_.emplace();
        while (!input_.empty() && !parser_->is_header_done()) {
            error_code ec;
            size_t used = parser_->put(boost::asio::buffer(input_.data()), ec);
            input_.consume(used);
            if (ec == bhttp::error::need_more) break;
            if (ec == bhttp::error::header_limit)
                return refuse(bhttp::status::request_header_fields_too_large);
            if (ec) return refuse(bhttp::status::bad_request);
            if (used == 0) break;
        }
        if (parser_->is_header_done()) return respond();
        // The head must be complete within HEAD_TIMEOUT of its first byte.
        if (!head_deadline_) head_deadline_ = Clock::now() + timeouts().head;
        expire_at(*head_deadline_);
        read(&Http1Session::parse_head);
    }

    // Reads on, then takes the next step. One read is under way at a time: a step asked for
    // while one is (watch()'s) takes its bytes. A client that has left ends the connection when
    // the next step wants its bytes, not before: an answer on its way still goes out.
    void read(Step next) {
        next_ = next;
        if (reading_) return;
        if (peer_gone_ && next != nullptr) return close();
        reading_ = true;
        stream().async_read([self = self()](error_code ec, std::string_view bytes) {
            self->reading_ = false;
            Step step = std::exchange(self->next_, nullptr);
            if (ec) {
                if (step == nullptr && !self->waiting_) {
                    self->peer_gone_ = true;
                    return;
                }
                return self->close();
            }
            self->input_.append(bytes);
            if (step != nullptr) return ((*self).*step)();
            self->watch();
        });
    }

    // The answer goes out as soon as the head is complete: no route reads a body. A body is
    // read past afterwards (drop_body) if it is small enough to keep the connection; otherwise
    // the connection ends with the answer.
    void respond() {
        set_idle(false);
        RequestParser& parsed = *parser_;
        // A coding other than chunked last would leave the body's end unknown (RFC 9112, 6.1).
        if (parsed.transfer_encoding && !parsed.chunked()) {
            return refuse(bhttp::status::bad_request);
        }
        keep_alive_ = parsed.keep_alive();
        if (!parsed.is_done()) {
            auto length = parsed.content_length();
            if (length && *length > MAX_DROPPED_BODY_BYTES) keep_alive_ = false;
            // Told the final answer, such a client may or may not send its body after all.
            if (parsed.expects_continue) keep_alive_ = false;
        }
        head_only_ = parsed.head_only;
        version_ = parsed.version;
        OneAtATime deferral(*this);
        Answer given = answer(service(), std::move(parsed.request), deferral);
        switch (given.kind) {
            case Answer::Kind::now:
                // A handle taken and then not used: the answer came at once after all.
                waiting_.reset();
                return send_response(std::move(given.response));
            case Answer::Kind::later:
                if (!waiting_) return refuse(bhttp::status::internal_server_error);
                // The answer comes back through answered(); meanwhile the connection has the
                // idle time-out, and a client that leaves is noticed (watch).
                expire_in(timeouts().idle);
                return watch();
            case Answer::Kind::busy:
                return refuse(bhttp::status::service_unavailable);
        }
    }

    // HTTP/1.1 answers one request at a time: the one being answered may always wait.
    struct OneAtATime final : Deferral {
        explicit OneAtATime(Http1Session& s) : session(s) {}
        bool allowed() const override { return true; }
        std::shared_ptr<Later> defer() override { return session.wait_for_answer(); }
        Http1Session& session;
    };

    std::shared_ptr<Later> wait_for_answer() {
        waiting_ = later_for(self(), [](Http1Session& self, Response response) {
            self.answered(std::move(response));
        });
        return waiting_;
    }

    void answered(Response response) {
        if (!waiting_ || closed()) return;
        waiting_.reset();
        send_response(std::move(response));
    }

    // While its answer is made elsewhere the connection is read on, so that a client that
    // leaves is noticed and the work for it cancelled (close()). What it sends meanwhile (a
    // body, the next requests) is kept for later, up to a bound.
    void watch() {
        if (waiting_ && input_.data().size() < WATCHED_INPUT_BYTES) read(nullptr);
    }

    void send_response(Response response) {
        if (response.last) keep_alive_ = false;
        if (!head_only_ && !HeldBytes::total().reserve(response.body.size())) {
            return refuse(bhttp::status::service_unavailable);
        }
        held_ = head_only_ ? 0 : response.body.size();
        out_.clear();
        write_head(out_, version_, response.status, response.headers, response.body.size(),
                   keep_alive_);
        // A HEAD response announces the length of the body it leaves out.
        if (!head_only_ && response.body.size() <= INLINE_BODY_BYTES) {
            for (std::string_view piece : response.body.pieces()) out_ += piece;
        } else if (!head_only_) {
            body_ = std::move(response.body);
        }
        send(keep_alive_);
    }

    // Answers a request that cannot be served, and ends the connection.
    void refuse(bhttp::status status) {
        set_idle(false);
        out_.clear();
        write_head(out_, 11, static_cast<unsigned>(status), {}, 0, false);
        send(false);
    }

    // The head and the body in one write (one system call when the socket takes it all). A
    // reader that takes anything keeps the connection; one that takes nothing for IDLE_TIMEOUT
    // loses it.
    void send(bool keep_alive) {
        writing_ = true;
        send_progress_.write_started();
        expire_in(timeouts().idle);
        buffers_.clear();
        buffers_.emplace_back(out_.data(), out_.size());
        for (std::string_view piece : body_.pieces())
            buffers_.emplace_back(piece.data(), piece.size());
        stream().async_write(
            buffers_, [this] { wrote(); },
            [self = self(), keep_alive](error_code ec) { self->sent(ec, keep_alive); });
    }

    // The socket took a part of the answer: the connection has the idle time-out again, and
    // the peer's progress is measured from what it has not taken yet.
    void wrote() {
        send_progress_.look(stream());
        expire_in(timeouts().idle);
    }

    // Nothing moved for as long as the deadline allowed; an answer on its way still moves if
    // the peer took some of what the socket holds since the last look.
    void expired() override {
        if (writing_ && send_progress_.moved(stream())) return expire_in(timeouts().idle);
        close();
    }

    void sent(error_code ec, bool keep_alive) {
        writing_ = false;
        HeldBytes::total().release(held_);
        held_ = 0;
        // The body may be a large exposition: not kept while idling.
        body_ = {};
        if (out_.capacity() > KEPT_HEAD_BYTES) std::string().swap(out_);
        if (buffers_.capacity() > 16) std::vector<boost::asio::const_buffer>().swap(buffers_);
        if (ec) return close();
        if (!keep_alive) return linger();
        head_deadline_.reset();
        drop_body();
    }

    // Reads past the body of the request just answered, up to MAX_DROPPED_BODY_BYTES; a body
    // that does not end in time, or is larger, ends the connection.
    void drop_body() {
        parser_->eager(true);
        // Beast 1.74 takes a chunked body's last chunk, once it has begun reading it, only
        // handed back with at least LAST_CHUNK_BYTES (it asserts so), and nothing less can end
        // the body: until then what has come waits for more.
        while (!input_.empty() && !parser_->is_done() &&
               !(parser_->chunked() && input_.data().size() < LAST_CHUNK_BYTES)) {
            error_code ec;
            size_t used = parser_->put(boost::asio::buffer(input_.data()), ec);
            input_.consume(used);
            if (ec == bhttp::error::need_more) break;
            if (ec) return linger();
            if (used == 0) break;
        }
        if (parser_->is_done()) return await_next();
        expire_in(timeouts().idle);
        read(&Http1Session::drop_body);
    }

    // Between requests: the next head may already be buffered (pipelining); otherwise the
    // connection may idle, and once its first byte arrives the head must follow in time. While
    // it idles it keeps only a small buffer for what comes next, whatever a large head or body
    // made the buffer grow to.
    void await_next() {
        parser_.reset();
        set_idle(true);
        if (!input_.empty()) return parse_head();
        input_.shrink(IDLE_INPUT_BYTES);
        expire_in(timeouts().idle);
        read(&Http1Session::parse_head);
    }

    // Work not yet started for the answer awaited is not done.
    void closing() override {
        if (waiting_) waiting_->cancel();
    }

    InputBuffer input_;
    std::optional<RequestParser> parser_;
    // When the head being read must be complete; none until its first read needs a second.
    std::optional<Clock::time_point> head_deadline_;
    std::string out_;
    Body body_;
    size_t held_ = 0;  // of HeldBytes::total(), until the answer is out
    // Of the request being answered.
    bool keep_alive_ = true;
    bool head_only_ = false;
    int version_ = 11;
    // The answer being made elsewhere, until it comes.
    std::shared_ptr<Later> waiting_;
    Step next_ = nullptr;
    bool reading_ = false;
    bool peer_gone_ = false;
    bool writing_ = false;
    SendProgress send_progress_;
    std::vector<boost::asio::const_buffer> buffers_;
};

}  // namespace

std::shared_ptr<ConnectionCore> http1_session(ConnectionParts parts) {
    return std::make_shared<Http1Session>(std::move(parts));
}

}  // namespace plumo::http
