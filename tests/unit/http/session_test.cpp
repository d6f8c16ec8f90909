#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdexcept>
#include <thread>
#include <utility>

#include "http/connection.hpp"
#include "socket_pair_exchange.hpp"

namespace plumo::http {
namespace {

using namespace std::chrono_literals;

// Answers every request with its method and target.
Response echo(Request request) {
    Response response;
    response.body = std::make_shared<const std::string>(request.method + " " + request.target);
    return response;
}

// A body in pieces of a shared text, larger than the output cap, split inside DATA frames; and
// a small one in pieces. The accept-encoding list the request carried goes first.
Response in_pieces(Request request) {
    static const auto text = std::make_shared<const std::string>([] {
        std::string t(300 * 1024 + 1, 'x');
        for (size_t i = 0; i < t.size(); i += 7) t[i] = static_cast<char>('a' + i % 26);
        return t;
    }());
    static const std::string_view large[] = {std::string_view(*text).substr(0, 100 * 1024),
                                             std::string_view(*text).substr(100 * 1024, 1),
                                             std::string_view(*text).substr(100 * 1024 + 1)};
    static const std::string_view small[] = {"sm", "all"};
    Response response;
    response.headers.emplace_back("X-Accept-Encoding", request.accept_encoding);
    response.body =
        Body(text, request.target == "/large" ? std::span<const std::string_view>(large)
                                              : std::span<const std::string_view>(small));
    return response;
}

// One connection served by the real sessions in this process (see exchange_over_socket_pair);
// returns what the service wrote until it closed.
std::string exchange(const std::vector<std::string>& pieces, Service service = echo) {
    boost::asio::io_context io;
    const std::vector<std::string_view> views(pieces.begin(), pieces.end());
    auto exchanged = testing::exchange_over_socket_pair(io, views, std::move(service), 10s);
    EXPECT_TRUE(exchanged.closed) << "the service did not close";
    return exchanged.output;
}

std::string http1_answer(const std::string& body, bool close = false) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n" + body;
}

std::string chunked_body(std::initializer_list<size_t> sizes) {
    std::string body;
    for (size_t size : sizes) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%zx", size);
        body += hex + std::string("\r\n") + std::string(size, 'c') + "\r\n";
    }
    return body + "0\r\n\r\n";
}

// No route reads a body: the answer goes out as soon as the head is complete. A body up to
// 64 KiB is then read past and the connection goes on; a larger one, a body the client waits
// to be asked for, and a framing that leaves the body's end unknown end the connection.
TEST(Http1Session, AnswersAtTheHeadAndKeepsTheConnectionOnlyPastSmallBodies) {
    const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    const std::string small(60 * 1024, 'b');
    struct Case {
        const char* what;
        std::string request;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"small body by length",
         "POST /length HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(small.size()) +
             "\r\n\r\n" + small,
         http1_answer("POST /length") + http1_answer("GET /next", true)},
        {"small chunked body",
         "POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked_body({1, 60000, 5}),
         http1_answer("POST /chunked") + http1_answer("GET /next", true)},
        {"a head far larger than the idle buffer",
         "GET /large-head HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(40000, 'p') + "\r\n\r\n",
         http1_answer("GET /large-head") + http1_answer("GET /next", true)},
        {"large body by length: answered before it comes",
         "POST /large HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\n",
         http1_answer("POST /large", true)},
        {"a client that waits to be asked for its body",
         "POST /expect HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
         http1_answer("POST /expect", true)},
        {"large chunked body: answered, then the connection ends",
         "POST /big-chunks HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked_body({70000, 5}),
         http1_answer("POST /big-chunks")},
        {"a last coding other than chunked",
         "POST /gzip HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"chunked, then another coding",
         "POST /chunked-gzip HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(exchange({c.request, next}), c.answer);
    }
}

// The last chunk of a body, and the end of its trailer, may come a byte at a time (Beast 1.74
// asserts that a last chunk it has begun is handed back with at least five bytes).
TEST(Http1Session, AChunkedBodyThatEndsAByteAtATimeIsReadPast) {
    std::vector<std::string> pieces = {
        "POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"};
    for (char c : std::string("0\r\nX-Trailer: 1\r\n\r\n")) pieces.emplace_back(1, c);
    pieces.push_back("GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(exchange(pieces), http1_answer("POST /chunked") + http1_answer("GET /next", true));
}

// HTTP/1.1 answers a body in pieces whole, with the accept-encoding fields joined.
TEST(Http1Session, BodiesInPiecesAreSentWhole) {
    std::string large(in_pieces({"GET", "/large"}).body.text());
    EXPECT_EQ(exchange({"GET /large HTTP/1.1\r\nAccept-Encoding: gzip\r\n"
                        "accept-encoding: br;q=0.5\r\n\r\n"
                        "GET /small HTTP/1.1\r\nConnection: close\r\n\r\n"},
                       in_pieces),
              "HTTP/1.1 200 OK\r\nX-Accept-Encoding: gzip, br;q=0.5\r\nContent-Length: " +
                  std::to_string(large.size()) + "\r\n\r\n" + large +
                  "HTTP/1.1 200 OK\r\nX-Accept-Encoding: \r\nContent-Length: 5\r\n"
                  "Connection: close\r\n\r\nsmall");
}

// An HTTP/2 client made with nghttp2: what it sends, and the answers it reads back.
class Http2Client {
  public:
    // The flow-control window it advertises: the default, one so large that the server may
    // send everything at once, unanswered, or none at all (the server may send no DATA).
    enum class Window { usual, large, none };

    explicit Http2Client(Window window_kind = Window::usual) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
        nghttp2_session* session = nullptr;
        nghttp2_session_client_new(&session, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        session_.reset(session);
        if (window_kind == Window::usual) {
            nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
            return;
        }
        if (window_kind == Window::none) {
            const nghttp2_settings_entry none[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}};
            nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, none, 1);
            return;
        }
        const int32_t window = (1 << 30);
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(window)}};
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
        nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, 0, window);
    }

    // A request whose body, if any, goes out in DATA frames of at most 16 KiB.
    void request(const std::string& method, const std::string& path, std::string body = {},
                 const std::vector<std::pair<std::string, std::string>>& fields = {}) {
        auto nv = [](const std::string& name, const std::string& value) {
            return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                              name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        const std::string names[] = {":method", ":scheme", ":path", ":authority"};
        const std::string values[] = {method, "http", path, "h"};
        std::vector<nghttp2_nv> headers;
        for (size_t i = 0; i < 4; ++i) headers.push_back(nv(names[i], values[i]));
        for (const auto& [name, value] : fields) headers.push_back(nv(name, value));
        bodies_.push_back(std::move(body));
        nghttp2_data_provider provider{};
        provider.source.ptr = &bodies_.back();
        provider.read_callback = read_body;
        nghttp2_submit_request(session_.get(), nullptr, headers.data(), headers.size(),
                               bodies_.back().empty() ? nullptr : &provider, nullptr);
    }

    // A request whose body never comes: its HEADERS go out without END_STREAM.
    void request_with_endless_body(const std::string& method, const std::string& path) {
        request(method, path, std::string(1, '\0'));
        endless_.insert(&bodies_.back());
    }

    // The client gives up on a request: RST_STREAM (CANCEL).
    void reset(int32_t stream_id) {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    }

    // Everything submitted so far, as bytes on the wire.
    std::string output() {
        std::string bytes;
        const uint8_t* data = nullptr;
        while (auto n = nghttp2_session_mem_send(session_.get(), &data)) {
            if (n < 0) break;
            bytes.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        return bytes;
    }

    // A PING, as a client keeping its connection alive sends them.
    void ping() { nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, nullptr); }

    // The answers in `bytes`, ":status body" by stream.
    std::map<int32_t, std::string> answers(const std::string& bytes) {
        auto read = nghttp2_session_mem_recv(
            session_.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(read, static_cast<ssize_t>(bytes.size()));
        return answers_;
    }

    bool goaway_received() const { return goaway_; }
    // The error code of each stream the server reset.
    const std::map<int32_t, uint32_t>& resets() const { return resets_; }

  private:
    struct SessionDeleter {
        void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
    };

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                         void* self) {
        std::string_view key(reinterpret_cast<const char*>(name), namelen);
        if (key == ":status" || key == "x-accept-encoding") {
            static_cast<Http2Client*>(self)->answers_[frame->hd.stream_id] +=
                std::string(reinterpret_cast<const char*>(value), valuelen) + " ";
        }
        return 0;
    }

    static int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                       size_t len, void* self) {
        static_cast<Http2Client*>(self)->answers_[stream_id].append(
            reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& self = *static_cast<Http2Client*>(user_data);
        if (frame->hd.type == NGHTTP2_GOAWAY) self.goaway_ = true;
        if (frame->hd.type == NGHTTP2_RST_STREAM) {
            self.resets_[frame->hd.stream_id] = frame->rst_stream.error_code;
        }
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* data_flags, nghttp2_data_source* source, void* self) {
        auto& rest = *static_cast<std::string*>(source->ptr);
        if (static_cast<Http2Client*>(self)->endless_.contains(&rest)) {
            return NGHTTP2_ERR_DEFERRED;
        }
        size_t n = std::min(length, rest.size());
        std::copy_n(rest.begin(), n, buf);
        rest.erase(0, n);
        if (rest.empty()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    std::unique_ptr<nghttp2_session, SessionDeleter> session_;
    std::list<std::string> bodies_;  // the providers point into them
    std::set<const std::string*> endless_;
    std::map<int32_t, std::string> answers_;
    std::map<int32_t, uint32_t> resets_;
    bool goaway_ = false;
};

// Input that takes many reads (a request body close to the flow-control window, in four
// DATA frames) is all taken in, and requests after a pause are answered too.
TEST(Http2Session, InputAcrossManyReadsAndAfterAPauseIsAllAnswered) {
    Http2Client client;
    client.request("POST", "/upload", std::string(60000, 'u'));
    client.request("GET", "/first");
    std::string first = client.output();
    client.request("GET", "/after-a-pause");
    std::string output = exchange({first, client.output()});
    std::map<int32_t, std::string> expected = {
        {1, "200 POST /upload"}, {3, "200 GET /first"}, {5, "200 GET /after-a-pause"}};
    EXPECT_EQ(client.answers(output), expected);
}

// Bodies in pieces, a large one past the output cap, arrive whole; the accept-encoding
// fields reach the handler joined.
TEST(Http2Session, BodiesInPiecesAreSentWhole) {
    Http2Client client(Http2Client::Window::large);
    client.request("GET", "/large", {}, {{"accept-encoding", "gzip"}, {"accept-encoding", "br"}});
    client.request("GET", "/small");
    std::string output = exchange({client.output()}, in_pieces);
    std::map<int32_t, std::string> expected = {
        {1, "200 gzip, br " + in_pieces({"GET", "/large"}).body.text()}, {3, "200  small"}};
    EXPECT_EQ(client.answers(output), expected);
}

// One connection served by the real sessions on a thread of their own, the client's end in the
// test's hands: for what takes time (slow readers, silent clients), with short time-outs.
class LiveConnection {
  public:
    static constexpr Timeouts SHORT{500ms, 500ms, 200ms};

    explicit LiveConnection(Service service, Timeouts timeouts = SHORT) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair";
            return;
        }
        Socket server(io_);
        server.assign(boost::asio::ip::tcp::v4(), fds[0]);
        client_ = fds[1];
        ConnectionSettings settings;
        settings.timeouts = timeouts;
        serve_connection(std::move(server), std::move(service), settings);
        // Runs until the connection's last handler has ended.
        thread_ = std::thread([this] { io_.run(); });
    }
    ~LiveConnection() {
        ::shutdown(client_, SHUT_RDWR);
        thread_.join();
        ::close(client_);
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // What arrives within `wait`, `most` bytes at most; the end of the connection is noted.
    std::string receive(std::chrono::milliseconds wait, size_t most = 1 << 20) {
        std::string bytes;
        auto until = std::chrono::steady_clock::now() + wait;
        while (bytes.size() < most && !closed_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            pollfd readable{client_, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
            char chunk[65536];
            ssize_t n = ::recv(client_, chunk, std::min(sizeof chunk, most - bytes.size()), 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            bytes.append(chunk, static_cast<size_t>(n));
        }
        return bytes;
    }
    bool closed() const { return closed_; }

  private:
    boost::asio::io_context io_;
    std::thread thread_;
    int client_ = -1;
    bool closed_ = false;
};

// The same large text for every request.
Response large_page(Request) {
    static const auto page = std::make_shared<const std::string>(1024 * 1024, 'p');
    Response response;
    response.body = page;
    return response;
}

// A reader that keeps taking a large answer, slowly, keeps its connection however long that
// takes; one that takes nothing loses it after the idle time-out.
TEST(Http1Session, ASlowReaderThatKeepsReadingIsServedToTheEnd) {
    const std::string request = "GET /page HTTP/1.1\r\nHost: h\r\n\r\n";
    {
        LiveConnection connection(large_page);
        connection.send(request);
        std::string got;
        auto started = std::chrono::steady_clock::now();
        while (got.size() < 1024 * 1024 && !connection.closed()) {
            got += connection.receive(100ms, 24 * 1024);
            std::this_thread::sleep_for(60ms);
        }
        EXPECT_GT(std::chrono::steady_clock::now() - started, 2 * LiveConnection::SHORT.idle);
        EXPECT_FALSE(connection.closed());
        EXPECT_GE(got.size(), 1024u * 1024u);
    }
    {
        LiveConnection connection(large_page);
        connection.send(request);
        std::this_thread::sleep_for(3 * LiveConnection::SHORT.idle);
        std::string got;
        while (!connection.closed()) {
            std::string more = connection.receive(2s);
            if (more.empty() && !connection.closed()) break;
            got += more;
        }
        EXPECT_TRUE(connection.closed());
        EXPECT_LT(got.size(), 1024u * 1024u);
    }
}

// A client that advertises no window keeps its connection alive with PINGs and new requests,
// while no answer moves: the connection ends with GOAWAY after the idle time-out all the same.
// An idle connection ends with GOAWAY too.
TEST(Http2Session, AnswersThatDoNotMoveEndTheConnectionWithGoawayWhateverElseComes) {
    for (bool stalled : {true, false}) {
        SCOPED_TRACE(stalled ? "stalled answers" : "idle");
        Http2Client client(stalled ? Http2Client::Window::none : Http2Client::Window::usual);
        LiveConnection connection(stalled ? large_page : echo);
        client.request("GET", "/first");
        connection.send(client.output());
        auto started = std::chrono::steady_clock::now();
        std::string received;
        while (!connection.closed() && std::chrono::steady_clock::now() - started < 5s) {
            if (stalled) {
                client.ping();
                client.request("GET", "/more");
                connection.send(client.output());
            }
            received += connection.receive(100ms);
        }
        client.answers(received);
        EXPECT_TRUE(client.goaway_received());
        EXPECT_TRUE(connection.closed());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
}

// Answers that wait for the client's window count against the connection: past 16 MiB, new
// requests are refused (REFUSED_STREAM) and may be asked again.
TEST(Http2Session, HeldAnswersAreBoundedPerConnection) {
    Http2Client client(Http2Client::Window::none);
    LiveConnection connection(large_page, Timeouts{});
    for (int i = 0; i < 20; ++i) client.request("GET", "/page");
    connection.send(client.output());
    std::string received;
    for (int i = 0; i < 20 && client.resets().size() < 4; ++i) {
        received += connection.receive(100ms);
        client.answers(std::exchange(received, {}));
    }
    ASSERT_EQ(client.resets().size(), 4u);
    for (const auto& [stream, error] : client.resets()) {
        EXPECT_GT(stream, 2 * 16 - 1) << "the first 16 answers fit";
        EXPECT_EQ(error, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
    }
}

// What the client sends, then what comes back, for `rounds` rounds of 100 ms: the answers
// so far, by stream.
std::map<int32_t, std::string> converse(Http2Client& client, LiveConnection& connection,
                                        int rounds = 10) {
    std::map<int32_t, std::string> answers;
    for (int i = 0; i < rounds; ++i) {
        connection.send(client.output());
        answers = client.answers(connection.receive(100ms));
    }
    return answers;
}

// A request is answered once its head is complete, over HTTP/2 as over HTTP/1.1: a body
// that never ends does not hold the answer, and one past 64 KiB is cut off once the answer
// is out (RST_STREAM with NO_ERROR), while the connection goes on.
TEST(Http2Session, AnswersAtTheHeadAndResetsBodiesPast64KiB) {
    Http2Client client(Http2Client::Window::large);
    LiveConnection connection(echo, Timeouts{});
    client.request_with_endless_body("POST", "/endless");
    client.request("POST", "/large", std::string(100 * 1024, 'b'));
    client.request("POST", "/small", std::string(60 * 1024, 's'));
    converse(client, connection);
    client.request("GET", "/after");
    std::map<int32_t, std::string> expected = {{1, "200 POST /endless"},
                                               {3, "200 POST /large"},
                                               {5, "200 POST /small"},
                                               {7, "200 GET /after"}};
    EXPECT_EQ(converse(client, connection), expected);
    std::map<int32_t, uint32_t> resets = {{3, NGHTTP2_NO_ERROR}};
    EXPECT_EQ(client.resets(), resets);
}

// A request head past 64 KiB gets 431, as over HTTP/1.1, and the connection goes on.
TEST(Http2Session, AnOversizedHeadIsAnswered431) {
    Http2Client client;
    LiveConnection connection(echo, Timeouts{});
    std::vector<std::pair<std::string, std::string>> fields;
    // Small fields by the thousand (a client library sends no block past 64 KiB as such).
    for (int i = 0; i < 2100; ++i) fields.emplace_back("x-a", "b");
    client.request("GET", "/large-head", {}, fields);
    client.request("GET", "/next");
    std::map<int32_t, std::string> expected = {{1, "431 "}, {3, "200 GET /next"}};
    EXPECT_EQ(converse(client, connection), expected);
    EXPECT_TRUE(client.resets().empty());
}

// Answers requests for "/later..." only when the test says so, from its own thread; the
// others at once. A connection that may not wait for more is told busy.
class Deferring {
  public:
    Service service() {
        return [this](Request request, Deferral& deferral) -> Answer {
            if (!request.target.starts_with("/later")) return echo(std::move(request));
            if (!deferral.allowed()) return Answer::busy();
            std::lock_guard lock(mutex_);
            laters_.push_back(deferral.defer());
            return Answer::later();
        };
    }

    size_t count() {
        std::lock_guard lock(mutex_);
        return laters_.size();
    }
    std::shared_ptr<Later> later(size_t i) {
        std::lock_guard lock(mutex_);
        return i < laters_.size() ? laters_[i] : nullptr;
    }
    static Response text(const char* body) {
        Response response;
        response.body = std::make_shared<const std::string>(body);
        return response;
    }

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Later>> laters_;
};

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 100 && !condition(); ++i) std::this_thread::sleep_for(50ms);
    return condition();
}

// At most four requests of a connection wait for answers made elsewhere: a fifth is refused
// (REFUSED_STREAM) until one is answered, while requests answered at once go on. The answer
// comes back on the connection; a request reset, or the connection closed, cancels what waits.
TEST(Http2Session, AtMostFourRequestsWaitForAnswersMadeElsewhere) {
    Deferring deferring;
    Http2Client client;
    std::shared_ptr<Later> still_waiting;
    {
        LiveConnection connection(deferring.service(), Timeouts{});
        for (int i = 1; i <= 6; ++i) client.request("GET", "/later-" + std::to_string(i));
        client.request("GET", "/now");
        std::map<int32_t, std::string> answered = {{13, "200 GET /now"}};
        EXPECT_EQ(converse(client, connection, 5), answered);
        std::map<int32_t, uint32_t> refused = {{9, NGHTTP2_REFUSED_STREAM},
                                               {11, NGHTTP2_REFUSED_STREAM}};
        EXPECT_EQ(client.resets(), refused);
        ASSERT_EQ(deferring.count(), 4u);

        deferring.later(0)->answer(Deferring::text("answered later"));
        answered[1] = "200 answered later";
        EXPECT_EQ(converse(client, connection, 5), answered);
        client.request("GET", "/later-again");
        converse(client, connection, 5);
        EXPECT_EQ(deferring.count(), 5u);
        EXPECT_EQ(client.resets(), refused);

        client.reset(3);
        converse(client, connection, 5);
        EXPECT_TRUE(deferring.later(1)->cancelled());
        still_waiting = deferring.later(2);
        EXPECT_FALSE(still_waiting->cancelled());
    }
    EXPECT_TRUE(still_waiting->cancelled()) << "the connection closed";
}

// An answer made elsewhere keeps its place: the pipelined request after it waits for it. A
// client that leaves while its answer is made cancels it.
TEST(Http1Session, AnswersMadeElsewhereKeepTheirOrderAndALeavingClientCancelsThem) {
    Deferring deferring;
    {
        LiveConnection connection(deferring.service(), Timeouts{});
        connection.send(
            "GET /later-1 HTTP/1.1\r\nHost: h\r\n\r\nGET /now HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(eventually([&] { return deferring.count() == 1; }));
        EXPECT_EQ(connection.receive(200ms), "");
        deferring.later(0)->answer(Deferring::text("late"));
        const std::string expected = http1_answer("late") + http1_answer("GET /now");
        std::string got;
        for (int i = 0; i < 20 && got.size() < expected.size(); ++i) {
            got += connection.receive(100ms);
        }
        EXPECT_EQ(got, expected);
        connection.send("GET /later-2 HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(eventually([&] { return deferring.count() == 2; }));
        EXPECT_FALSE(deferring.later(1)->cancelled());
    }
    EXPECT_TRUE(deferring.later(1)->cancelled());
}

// A handler that throws is a fatal internal error over either protocol, as in the rest of the
// service: the process ends with status 70.
TEST(SessionDeathTest, AFailingHandlerEndsTheProcessWithSeventy) {
    Service failing = [](Request) -> Response { throw std::runtime_error("route failed"); };
    EXPECT_EXIT(exchange({"GET / HTTP/1.1\r\nHost: h\r\n\r\n"}, failing),
                ::testing::ExitedWithCode(70), "");
    Http2Client client;
    client.request("GET", "/");
    EXPECT_EXIT(exchange({client.output()}, failing), ::testing::ExitedWithCode(70), "");
}

}  // namespace
}  // namespace plumo::http
