#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
    // With `large_window`, the server may send everything at once, unanswered.
    explicit Http2Client(bool large_window = false) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
        nghttp2_session* session = nullptr;
        nghttp2_session_client_new(&session, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        session_.reset(session);
        if (!large_window) {
            nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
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
        nghttp2_submit_request(session_.get(), nullptr, headers.data(), headers.size(), nullptr,
                               bodies_.back().empty() ? nullptr : &provider);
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

    // The answers in `bytes`, ":status body" by stream.
    std::map<int32_t, std::string> answers(const std::string& bytes) {
        auto read = nghttp2_session_mem_recv(
            session_.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(read, static_cast<ssize_t>(bytes.size()));
        return answers_;
    }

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

    static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* data_flags, nghttp2_data_source* source, void*) {
        auto& rest = *static_cast<std::string*>(source->ptr);
        size_t n = std::min(length, rest.size());
        std::copy_n(rest.begin(), n, buf);
        rest.erase(0, n);
        if (rest.empty()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    std::unique_ptr<nghttp2_session, SessionDeleter> session_;
    std::list<std::string> bodies_;  // the providers point into them
    std::map<int32_t, std::string> answers_;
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
    Http2Client client(true);
    client.request("GET", "/large", {}, {{"accept-encoding", "gzip"}, {"accept-encoding", "br"}});
    client.request("GET", "/small");
    std::string output = exchange({client.output()}, in_pieces);
    std::map<int32_t, std::string> expected = {
        {1, "200 gzip, br " + in_pieces({"GET", "/large"}).body.text()}, {3, "200  small"}};
    EXPECT_EQ(client.answers(output), expected);
}

}  // namespace
}  // namespace plumo::http
