#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "http/connection_core.hpp"
#include "http/held_bytes.hpp"
#include "http/later_for.hpp"
#include "http/limits.hpp"
#include "http/output_queue.hpp"
#include "util/c_handle.hpp"
#include "util/text.hpp"

namespace plumo::http {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Bodies up to this size are copied into the DATA frames; larger ones are written from where
// they are, without a copy (the exposition is megabytes).
constexpr size_t COPIED_BODY_BYTES = 4096;

// One request stream: what the handler sees, then the body being sent.
struct RequestStream {
    std::string method;
    std::string path;
    std::string authority;
    std::string accept_encoding;
    std::string authorization;
    bool has_authorization = false;
    size_t head_bytes = 0;
    bool head_too_large = false;
    size_t body_bytes = 0;
    // The body passed MAX_DROPPED_BODY_BYTES: its window is left to close, and the stream is
    // reset once the answer is complete.
    bool body_over_cap = false;
    // The answer's last frame (END_STREAM) is out.
    bool complete = false;
    // The answer being made elsewhere, until it comes.
    std::shared_ptr<Later> waiting;
    Body body;
    size_t held = 0;    // of the body, not yet framed: counted per connection and in total
    size_t piece = 0;   // the body's piece that is sent next
    size_t offset = 0;  // into that piece
    size_t left = 0;    // bytes of the body not yet framed

    // The next `n` bytes of the body, piece by piece.
    template <typename Sink>
    void take(size_t n, Sink&& sink) {
        auto pieces = body.pieces();
        while (n > 0) {
            std::string_view rest = pieces[piece].substr(offset);
            size_t used = std::min(n, rest.size());
            sink(rest.substr(0, used));
            n -= used;
            offset += used;
            if (offset == pieces[piece].size()) {
                ++piece;
                offset = 0;
            }
        }
    }
};

nghttp2_nv header(const std::string& name, const std::string& value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

// nghttp2 is driven from memory: bytes read from the stream go to mem_recv, and after
// every read everything mem_send produces is queued for the stream. All of it runs on the
// connection's event loop, and the callbacks below only run inside those two calls.
class Http2Session final : public Phase<Http2Session> {
  public:
    explicit Http2Session(ConnectionParts parts) : Phase(std::move(parts)) {}

    ~Http2Session() override {
        cancel_waiting();
        HeldBytes::total().release(held_);
    }

    void start(std::string_view first_bytes) override {
        take_over();
        if (!open_session()) return close();
        expire_at(head_deadline());
        receive(first_bytes);
        flush();
        read();
    }

  private:
    bool open_session() {
        nghttp2_session_callbacks* raw_callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return false;
        util::CHandle<nghttp2_session_callbacks, nghttp2_session_callbacks_del> callbacks(
            raw_callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), on_stream_close);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), on_data_chunk);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), on_frame_send);
        nghttp2_session_callbacks_set_send_data_callback(callbacks.get(), send_data);
        nghttp2_option* raw_option = nullptr;
        if (nghttp2_option_new(&raw_option) != 0) return false;
        util::CHandle<nghttp2_option, nghttp2_option_del> option(raw_option);
        // Request bodies are discarded as they come, and a stream's window opens again only
        // while its body stays within MAX_DROPPED_BODY_BYTES (on_data_chunk).
        nghttp2_option_set_no_auto_window_update(option.get(), 1);
        nghttp2_session* raw_session = nullptr;
        if (nghttp2_session_server_new2(&raw_session, callbacks.get(), this, option.get()) != 0) {
            return false;
        }
        session_.reset(raw_session);
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(MAX_HEAD_BYTES)},
        };
        return nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings,
                                       std::size(settings)) == 0;
    }

    void receive(std::string_view bytes) {
        auto rv = nghttp2_session_mem_recv(
            session_.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        // Errors nghttp2 cannot answer itself (a bad preface, a flood, a failed callback):
        // end the session with GOAWAY, which flush() still sends before closing.
        if (rv < 0) nghttp2_session_terminate_session(session_.get(), NGHTTP2_PROTOCOL_ERROR);
    }

    // nghttp2 takes in all the bytes read (keeping what it needs) before the handler returns.
    void read() {
        if (closed() || reading_ || queued_.size() >= MAX_QUEUED_OUTPUT) return;
        if (nghttp2_session_want_read(session_.get()) == 0) return;
        reading_ = true;
        stream().async_read([self = self()](error_code ec, std::string_view bytes) {
            self->reading_ = false;
            if (self->closed()) return;
            if (self->ending()) return self->drain();
            if (ec) return self->close();
            self->receive(bytes);
            self->flush();
            self->read();
        });
    }

    // Moves what nghttp2 has to send into the queue, up to the cap, and writes the queue.
    // Closes once nothing is left to send and the session wants nothing more. (The DATA frames
    // of large bodies reach the queue through send_data, called inside mem_send, in order.)
    void flush() {
        if (closed()) return;
        while (queued_.size() < MAX_QUEUED_OUTPUT) {
            const uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session_.get(), &data);
            if (n < 0) return close();
            if (n == 0) break;
            queued_.append({reinterpret_cast<const char*>(data), static_cast<size_t>(n)});
        }
        if (writing_ != Writing::none) return;
        if (queued_.empty()) {
            // Nothing to send: the output buffers, which a large answer grew, go until needed.
            queued_.release();
            in_flight_.release();
            if (nghttp2_session_want_read(session_.get()) == 0 &&
                nghttp2_session_want_write(session_.get()) == 0) {
                end();
            }
            return;
        }
        std::swap(in_flight_, queued_);
        queued_.clear();
        // Control frames alone (SETTINGS, PING) keep no connection alive; answers the client
        // takes do, a part at a time.
        writing_ = framed_since_write_ ? Writing::answers : Writing::control;
        framed_since_write_ = false;
        send_progress_.write_started();
        stream().async_write(
            in_flight_.buffers(),
            [this] {
                send_progress_.look(stream());
                if (writing_ == Writing::answers) progress();
            },
            [self = self()](error_code ec) {
                self->writing_ = Writing::none;
                self->in_flight_.clear();
                if (self->closed()) return;
                if (ec) return self->close();
                self->flush();
                self->read();
            });
    }

    // The answers move: the connection has IDLE_TIMEOUT again.
    void progress() { expire_in(timeouts().idle); }

    // A new request: it keeps the connection only while no answer waits for the client, so
    // that requests and PINGs cannot keep alive a connection whose answers do not move (its
    // client advertises no window, say).
    void activity() {
        if (held_ == 0) progress();
    }

    // Nothing moved for IDLE_TIMEOUT (or the first request head did not come in time): the
    // connection ends with GOAWAY, which gets LINGER_TIME to go out; then it is cut.
    void expired() override {
        if (!serving()) return close();
        // Answers on their way still move if the peer took some of what the socket holds.
        if (writing_ == Writing::answers && send_progress_.moved(stream())) return progress();
        nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
        expire_in(timeouts().linger);
        flush();
    }

    // The session is over and its last frames are out: see Stream::async_linger. A read under
    // way drains the connection once it ends.
    void end() {
        if (!serving()) return;
        end_within_linger();
        if (!reading_) drain();
    }

    void closing() override { cancel_waiting(); }

    // Work not yet started for answers still awaited is not done.
    void cancel_waiting() {
        for (auto& [id, stream] : streams_) {
            if (stream.waiting) stream.waiting->cancel();
        }
    }

    // A request is answered once its head is complete: no route reads a body.
    int respond(int32_t stream_id, RequestStream& stream) {
        if (stream.head_too_large) {
            return submit_answer(stream_id, stream,
                                 Response{static_cast<unsigned>(431), {}, {}, false});
        }
        std::string target = stream.path.empty() ? stream.authority : stream.path;
        StreamDeferral deferral(*this, stream_id, stream);
        Answer given =
            answer(service(),
                   Request{stream.method, std::move(target), std::move(stream.accept_encoding),
                           std::move(stream.authorization)},
                   deferral);
        switch (given.kind) {
            case Answer::Kind::now:
                // A handle taken and then not used: the answer came at once after all.
                if (stream.waiting) stop_waiting(stream);
                return submit_answer(stream_id, stream, std::move(given.response));
            case Answer::Kind::later:
                if (stream.waiting) return 0;
                break;
            case Answer::Kind::busy:
                break;
        }
        if (stream.waiting) stop_waiting(stream);
        return nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id,
                                         NGHTTP2_REFUSED_STREAM);
    }

    // A few requests of the connection may wait for answers made elsewhere at once.
    struct StreamDeferral final : Deferral {
        StreamDeferral(Http2Session& s, int32_t id, RequestStream& r)
            : session(s), stream_id(id), stream(r) {}
        bool allowed() const override { return session.waiting_ < MAX_WAITING_PER_CONNECTION; }
        std::shared_ptr<Later> defer() override {
            ++session.waiting_;
            stream.waiting =
                later_for(session.self(), [id = stream_id](Http2Session& self, Response response) {
                    self.answered(id, std::move(response));
                });
            return stream.waiting;
        }
        Http2Session& session;
        int32_t stream_id;
        RequestStream& stream;
    };

    // An answer made elsewhere has come, on the connection's executor.
    void answered(int32_t stream_id, Response response) {
        if (closed()) return;
        auto it = streams_.find(stream_id);
        if (it == streams_.end() || !it->second.waiting) return;
        stop_waiting(it->second);
        int rv = 0;
        try {
            rv = submit_answer(stream_id, it->second, std::move(response));
        } catch (const std::bad_alloc&) {
            rv = NGHTTP2_ERR_NOMEM;
        }
        if (rv != 0) nghttp2_session_terminate_session(session_.get(), NGHTTP2_INTERNAL_ERROR);
        flush();
        read();
    }

    void stop_waiting(RequestStream& stream) {
        stream.waiting->cancel();
        stream.waiting.reset();
        --waiting_;
    }

    int submit_answer(int32_t stream_id, RequestStream& stream, Response response) {
        bool head_only = stream.method == "HEAD";
        if (response.last) last_answer_given_ = true;
        // An answer this connection, or all of them together, cannot hold until the client
        // takes it is not given: the client may ask again.
        size_t held = head_only ? 0 : response.body.size();
        if (held_ + held > MAX_HELD_PER_CONNECTION || !HeldBytes::total().reserve(held)) {
            return nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id,
                                             NGHTTP2_REFUSED_STREAM);
        }
        held_ += held;
        stream.held = held;
        stream.body = std::move(response.body);
        size_t length = stream.body.size();
        stream.left = length;
        std::vector<std::pair<std::string, std::string>> fields;
        fields.emplace_back(":status", std::to_string(response.status));
        for (auto& [name, value] : response.headers)
            fields.emplace_back(util::ascii_lowercase(name), value);
        fields.emplace_back("content-length", std::to_string(length));
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : fields) nva.push_back(header(name, value));
        nghttp2_data_provider provider{};
        provider.source.ptr = &stream;
        provider.read_callback = read_body;
        // HEAD, and an empty body, end the stream with the headers.
        bool with_body = !head_only && length > 0;
        return nghttp2_submit_response(session_.get(), stream_id, nva.data(), nva.size(),
                                       with_body ? &provider : nullptr);
    }

    static Http2Session& of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;
        }
        auto& self = of(user_data);
        try {
            self.streams_.try_emplace(frame->hd.stream_id);
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        self.set_idle(false);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                         void* user_data) {
        auto& self = of(user_data);
        auto it = self.streams_.find(frame->hd.stream_id);
        if (it == self.streams_.end()) return 0;
        RequestStream& stream = it->second;
        // Counted as the header list size is (RFC 9113, 6.5.2); too large is answered 431.
        stream.head_bytes += namelen + valuelen + 32;
        if (stream.head_bytes > MAX_HEAD_BYTES) stream.head_too_large = true;
        if (stream.head_too_large) return 0;
        std::string_view key(reinterpret_cast<const char*>(name), namelen);
        std::string_view text(reinterpret_cast<const char*>(value), valuelen);
        try {
            if (key == ":method")
                stream.method = text;
            else if (key == ":path")
                stream.path = text;
            else if (key == ":authority")
                stream.authority = text;
            else if (key == "accept-encoding")
                // Repeated fields of a list are one list (RFC 9110, 5.3).
                stream.accept_encoding +=
                    (stream.accept_encoding.empty() ? "" : ", ") + std::string(text);
            else if (key == "authorization" && !stream.has_authorization) {
                stream.authorization = text;
                stream.has_authorization = true;
            }
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& self = of(user_data);
        bool request_part = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
        if (!request_part) return 0;
        auto it = self.streams_.find(frame->hd.stream_id);
        if (it == self.streams_.end()) return 0;
        // Trailers (HEADERS after the body) and DATA change nothing: the head was answered.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;
        }
        self.activity();
        // The handler's own failure ends the process (answer()); what fails here is memory.
        try {
            if (self.respond(frame->hd.stream_id, it->second) != 0) {
                return NGHTTP2_ERR_CALLBACK_FAILURE;
            }
        } catch (const std::bad_alloc&) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t,
                               void* user_data) {
        auto& self = of(user_data);
        auto it = self.streams_.find(stream_id);
        if (it == self.streams_.end()) return 0;
        if (it->second.waiting) self.stop_waiting(it->second);
        self.release(it->second.held);
        self.streams_.erase(it);
        if (self.held_ == 0) self.progress();
        if (!self.streams_.empty()) return 0;
        self.set_idle(true);
        // A client that is refused gets its answer and no more.
        if (self.last_answer_given_) nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
        return 0;
    }

    // A piece of a request body: counted and dropped. The connection's window opens again
    // at once; the stream's only while its body is within MAX_DROPPED_BODY_BYTES, and a body
    // past that resets the stream once its answer is complete (RFC 9113, 8.1: NO_ERROR).
    static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t*,
                             size_t length, void* user_data) {
        auto& self = of(user_data);
        nghttp2_session_consume_connection(session, length);
        auto it = self.streams_.find(stream_id);
        if (it == self.streams_.end()) {
            nghttp2_session_consume_stream(session, stream_id, length);
            return 0;
        }
        RequestStream& stream = it->second;
        stream.body_bytes += length;
        if (stream.body_bytes <= MAX_DROPPED_BODY_BYTES) {
            nghttp2_session_consume_stream(session, stream_id, length);
            return 0;
        }
        if (!stream.body_over_cap && stream.complete) {
            stream.body_over_cap = true;
            return self.end_body(stream_id);
        }
        stream.body_over_cap = true;
        return 0;
    }

    // The last frame of an answer went out: a body past the cap may be cut off now.
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& self = of(user_data);
        bool answer_part = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
        if (!answer_part || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
        auto it = self.streams_.find(frame->hd.stream_id);
        if (it == self.streams_.end()) return 0;
        it->second.complete = true;
        if (!it->second.body_over_cap) return 0;
        return self.end_body(frame->hd.stream_id);
    }

    // The answer is complete and the client still sends a body past the cap: it is asked to
    // stop without error.
    int end_body(int32_t stream_id) {
        if (nghttp2_session_get_stream_remote_close(session_.get(), stream_id) == 1) return 0;
        return nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id,
                                         NGHTTP2_NO_ERROR);
    }

    void release(size_t n) {
        held_ -= n;
        HeldBytes::total().release(n);
    }

    static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
        auto& self = of(user_data);
        auto& stream = *static_cast<RequestStream*>(source->ptr);
        size_t n = std::min(length, stream.left);
        stream.left -= n;
        // Framed is as good as sent for what the connection holds: the output queue that takes
        // the frame is bounded by MAX_QUEUED_OUTPUT.
        size_t released = std::min(n, stream.held);
        stream.held -= released;
        self.release(released);
        self.framed_since_write_ = self.framed_since_write_ || n > 0;
        if (n > 0) self.progress();
        if (stream.left == 0) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        if (stream.body.size() > COPIED_BODY_BYTES) {
            // send_data queues the frame with a view of the body instead.
            *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        } else {
            stream.take(n, [&](std::string_view piece) {
                std::memcpy(buf, piece.data(), piece.size());
                buf += piece.size();
            });
        }
        return static_cast<ssize_t>(n);
    }

    // A DATA frame of a large body: its 9-byte head, then the body's next `length` bytes. No
    // padding is ever asked for, so there is none to add.
    static int send_data(nghttp2_session*, nghttp2_frame*, const uint8_t* framehd, size_t length,
                         nghttp2_data_source* source, void* user_data) {
        auto& self = of(user_data);
        auto& stream = *static_cast<RequestStream*>(source->ptr);
        try {
            self.queued_.append({reinterpret_cast<const char*>(framehd), 9});
            stream.take(length,
                        [&](std::string_view piece) { self.queued_.append(piece, stream.body); });
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    util::CHandle<nghttp2_session, nghttp2_session_del> session_;
    std::map<int32_t, RequestStream> streams_;  // node-based: the body provider keeps a pointer
    OutputQueue queued_;
    OutputQueue in_flight_;
    size_t held_ = 0;  // bytes of answers not yet framed, of HeldBytes::total() as well
    SendProgress send_progress_;
    // What the write under way carries: control frames alone, or answers too.
    enum class Writing { none, control, answers };
    Writing writing_ = Writing::none;
    bool reading_ = false;
    // Answers framed since the last write started, for the next write.
    bool framed_since_write_ = false;
    size_t waiting_ = 0;  // requests waiting for an answer made elsewhere
    bool last_answer_given_ = false;
};

}  // namespace

std::shared_ptr<ConnectionCore> http2_session(ConnectionParts parts) {
    return std::make_shared<Http2Session>(std::move(parts));
}

}  // namespace plumo::http
