#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "http/limits.hpp"

namespace plumo::http {

// Every handler of a connection runs on its event loop, an io_context that one thread runs (see
// Runtime), whichever protocol it speaks: HTTP/2 keeps a read and a write under way at once,
// and the deadline's timer may fire beside either, but they follow one another on that thread,
// so a connection needs no strand. Other threads reach a connection only by posting to it.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using TlsContext = boost::asio::ssl::context;

// The bytes of one connection, plain TCP or TLS: what the sessions read from and write to.
// Movable while no operation is under way; used from the connection's loop only.
class Stream {
  public:
    // Plain TCP, until start_tls().
    explicit Stream(Socket socket);

    Stream(Stream&&) = default;
    Stream& operator=(Stream&&) = default;

    Executor executor() { return socket().get_executor(); }
    bool is_tls() const { return tls_ != nullptr; }

    // Waits until input has arrived, leaving it in the socket: handler(error_code).
    template <typename Handler>
    void async_wait_readable(Handler&& handler) {
        socket().async_wait(Socket::wait_read, std::forward<Handler>(handler));
    }
    // The socket's descriptor, to look at what has arrived without taking it.
    int native_handle() { return socket().native_handle(); }

    // From now on the stream is TLS with `context`, which it keeps alive; async_handshake()
    // next. Only while no operation is under way.
    void start_tls(std::shared_ptr<TlsContext> context);

    // TLS: the server side of the handshake. handler(error_code).
    template <typename Handler>
    void async_handshake(Handler&& handler) {
        tls_->async_handshake(boost::asio::ssl::stream_base::server,
                              std::forward<Handler>(handler));
    }
    // The protocol ALPN chose in the handshake ("h2", "http/1.1"); empty when none was.
    std::string_view alpn() const;

    // Waits for input and hands over what has arrived: handler(error_code, std::string_view).
    // The bytes are valid during the call only. A plain stream reads only once the socket is
    // readable, into a buffer of the thread's, so that a waiting connection holds no buffer of
    // its own; TLS decrypts into the stream's own buffer.
    template <typename Handler>
    void async_read(Handler&& handler) {
        if (tls_) return read_tls(std::forward<Handler>(handler));
        wait_and_read(std::forward<Handler>(handler));
    }

    // Writes every byte of `buffers`, which must stay valid until handler(error_code) runs.
    // progress() runs each time the peer has taken a part of them, so that a slow reader that
    // keeps reading is told from one that reads nothing.
    template <typename Progress, typename Handler>
    void async_write(std::span<const boost::asio::const_buffer> buffers, Progress progress,
                     Handler&& handler) {
        if (tls_) return write_tls(buffers, std::move(progress), std::forward<Handler>(handler));
        boost::asio::async_write(
            *plain_, buffers,
            [progress = std::move(progress)](const boost::system::error_code& ec,
                                             size_t written) mutable -> size_t {
                if (written > 0) progress();
                return ec ? 0 : WRITE_BYTES;
            },
            [handler = std::forward<Handler>(handler)](boost::system::error_code ec,
                                                       size_t) mutable { handler(ec); });
    }

    // Ends the connection gently: nothing more is sent, and what the peer still sends is read
    // and dropped until it closes or LINGER_BYTES have come, so that its unread bytes do not
    // reset the connection and destroy an answer still on its way. Then handler(). The
    // caller bounds the time (LINGER_TIME) and closes.
    template <typename Handler>
    void async_linger(Handler&& handler) {
        Socket& s = socket();
        boost::system::error_code ignored;
        s.shutdown(Socket::shutdown_send, ignored);
        s.non_blocking(true, ignored);
        lingered_ = 0;
        drain(std::forward<Handler>(handler));
    }

    // Ends the connection now: every operation under way completes with an error.
    void close();

    // Bytes written that the peer has not taken yet (the socket's send queue). A write
    // completes only once there is room for more, which a slow reader of a large answer frees
    // in large steps; this tells whether it is reading at all in between.
    size_t unsent_bytes();

  private:
    static constexpr size_t READ_BYTES = 16384;
    // The most one system call of a plain write takes.
    static constexpr size_t WRITE_BYTES = 65536;
    // TLS records carry at most this much: smaller pieces are gathered up to it, so that a
    // response of many pieces goes out in as few records and system calls as it can.
    static constexpr size_t RECORD_BYTES = 16384;

    using TlsStream = boost::asio::ssl::stream<Socket>;

    Socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }

    template <typename Handler>
    void wait_and_read(Handler&& handler) {
        plain_->async_wait(Socket::wait_read, [this, handler = std::forward<Handler>(handler)](
                                                  boost::system::error_code ec) mutable {
            if (ec) return handler(ec, std::string_view());
            thread_local std::array<char, READ_BYTES> scratch;
            size_t n = plain_->read_some(boost::asio::buffer(scratch), ec);
            // A wake-up without data: wait again.
            if (ec == boost::asio::error::would_block) {
                return wait_and_read(std::move(handler));
            }
            handler(ec, std::string_view(scratch.data(), n));
        });
    }

    template <typename Handler>
    void read_tls(Handler&& handler) {
        if (!read_buffer_) read_buffer_ = std::make_unique_for_overwrite<char[]>(READ_BYTES);
        tls_->async_read_some(boost::asio::buffer(read_buffer_.get(), READ_BYTES),
                              [this, handler = std::forward<Handler>(handler)](
                                  boost::system::error_code ec, size_t n) mutable {
                                  handler(ec, std::string_view(read_buffer_.get(), n));
                              });
    }

    // Reads what the socket holds, below TLS, until the peer closes or enough has come.
    template <typename Handler>
    void drain(Handler&& handler) {
        socket().async_wait(Socket::wait_read, [this, handler = std::forward<Handler>(handler)](
                                                   boost::system::error_code ec) mutable {
            if (ec) return handler();
            thread_local std::array<char, READ_BYTES> scratch;
            size_t n = socket().read_some(boost::asio::buffer(scratch), ec);
            if (ec == boost::asio::error::would_block) return drain(std::move(handler));
            lingered_ += n;
            if (ec || n == 0 || lingered_ >= LINGER_BYTES) return handler();
            drain(std::move(handler));
        });
    }

    // The pieces of one write, taken RECORD_BYTES at a time: large pieces straight from where
    // they are, runs of small ones copied together first.
    template <typename Progress, typename Handler>
    void write_tls(std::span<const boost::asio::const_buffer> buffers, Progress progress,
                   Handler&& handler) {
        pending_.assign(buffers.begin(), buffers.end());
        next_piece_ = 0;
        write_next_record(std::move(progress), std::forward<Handler>(handler));
    }

    template <typename Progress, typename Handler>
    void write_next_record(Progress progress, Handler&& handler) {
        boost::asio::const_buffer record = next_record();
        if (record.size() == 0) {
            pending_.clear();
            return handler(boost::system::error_code());
        }
        boost::asio::async_write(
            *tls_, record,
            [this, progress = std::move(progress), handler = std::forward<Handler>(handler)](
                boost::system::error_code ec, size_t) mutable {
                if (ec) {
                    pending_.clear();
                    return handler(ec);
                }
                // The last record's progress is the write's end, which the handler hears of.
                if (more_to_write()) progress();
                write_next_record(std::move(progress), std::move(handler));
            });
    }

    boost::asio::const_buffer next_record();
    bool more_to_write() const {
        return std::any_of(pending_.begin() + static_cast<std::ptrdiff_t>(next_piece_),
                           pending_.end(), [](const auto& piece) { return piece.size() > 0; });
    }

    std::shared_ptr<TlsContext> context_;  // outlives tls_, whose SSL object refers to it
    std::unique_ptr<Socket> plain_;
    std::unique_ptr<TlsStream> tls_;
    std::unique_ptr<char[]> read_buffer_;
    std::vector<boost::asio::const_buffer> pending_;
    size_t next_piece_ = 0;
    std::vector<char> gathered_;
    size_t lingered_ = 0;
};

// Whether the peer takes the bytes of an answer on its way, asked when a deadline passes
// during a write. The socket's send queue is looked at when a write makes progress and when the
// deadline passes, never when a write starts: an answer the socket takes at once (nearly all of
// them) costs no system call for it.
class SendProgress {
  public:
    void write_started() { last_ = NOT_LOOKED; }
    void look(Stream& stream) { last_ = stream.unsent_bytes(); }
    // Whether the peer took anything since the last look. A write not looked at yet (its first
    // attempt found the socket full) counts as moving once, and is looked at from then on.
    bool moved(Stream& stream) {
        size_t now = stream.unsent_bytes();
        bool took = now < last_;
        last_ = now;
        return took;
    }

  private:
    static constexpr size_t NOT_LOOKED = SIZE_MAX;
    size_t last_ = NOT_LOOKED;
};

}  // namespace plumo::http
