#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exporter_process.hpp"
#include "h2_frames.hpp"
#include "host_name.hpp"
#include "http_client.hpp"
#include "raw_connection.hpp"

namespace plumo::testing {
namespace {

using h2::Frame;
using h2::frames;

void send_byte_by_byte(Connection& connection, const std::string& bytes) {
    for (char c : bytes) {
        connection.send(std::string(1, c));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

const std::string PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string EMPTY_SETTINGS("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

// One exporter for the suite: allowed from 127.0.0.1 only, with the deployed pages.
class HttpEndpoint : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        tree_ = std::make_unique<DeployTree>();
        port_ = free_port();
        exporter_ = std::make_unique<Exporter>(
            *tree_, exporter_args("127.0.0.1:" + std::to_string(port_), {"127.0.0.1"}));
        ASSERT_TRUE(wait_for_port(port_, std::chrono::seconds(10)));
    }
    static void TearDownTestSuite() {
        exporter_.reset();
        tree_.reset();
    }

    static std::string page(const char* name) { return read_file(tree_->page(name)); }

    static inline std::unique_ptr<DeployTree> tree_;
    static inline std::unique_ptr<Exporter> exporter_;
    static inline uint16_t port_ = 0;
};

TEST_F(HttpEndpoint, BothProtocolsGiveTheSameStatusAndBody) {
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* page;  // null: no body
    };
    const Case cases[] = {
        {"GET", "/", 200, "root.html"},
        {"GET", "/?a=b", 200, "root.html"},
        {"HEAD", "/", 404, nullptr},
        {"HEAD", "/metrics", 404, nullptr},
        {"POST", "/metrics", 404, "notfound.html"},
        {"OPTIONS", "/", 404, "notfound.html"},
        {"GET", "/metrics/", 404, "notfound.html"},
        {"GET", "/METRICS", 404, "notfound.html"},
        {"GET", "//", 404, "notfound.html"},
        {"GET", "/index.html", 404, "notfound.html"},
        {"GET", "/%6Detrics", 404, "notfound.html"},
    };
    for (Proto proto : {Proto::http1, Proto::h2c}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name(proto)) + " " + c.method + " " + c.path);
            Reply reply = fetch(port_, c.path, proto, c.method);
            ASSERT_EQ(reply.curl_status, 0);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.body, c.page ? page(c.page) : "");
            EXPECT_EQ(reply.headers.count("content-type"), 0u);
            // A HEAD response announces the length of the page it leaves out.
            std::string length =
                std::to_string(c.page ? page(c.page).size() : page("notfound.html").size());
            EXPECT_EQ(reply.headers["content-length"], length);
        }
    }
}

TEST_F(HttpEndpoint, MetricsExpositionOverBothProtocolsPassesPromtool) {
    for (Proto proto : {Proto::http1, Proto::h2c}) {
        for (const char* path : {"/metrics", "/metrics?name=x"}) {
            SCOPED_TRACE(std::string(name(proto)) + " " + path);
            Reply reply = fetch(port_, path, proto, "GET", {"-H", "Accept: application/json"});
            ASSERT_EQ(reply.curl_status, 0);
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.headers["content-type"], "text/plain; version=0.0.4");
            EXPECT_EQ(reply.headers["content-length"], std::to_string(reply.body.size()));
            EXPECT_NE(reply.body.find("# HELP process_cpu_seconds_total "), std::string::npos);
            EXPECT_NE(reply.body.find("\nprocess_threads "), std::string::npos);
            write_file(tree_->root() / "exposition.txt", reply.body);
            ProcessResult check =
                run_process({"sh", "-c", "promtool check metrics < exposition.txt"}, tree_->root());
            EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
        }
    }
}

// Every way of asking for the page, on both protocols: gzip comes as one member that
// decompresses to exactly the plain page; anything that does not admit gzip gets the plain
// page with the headers it always had.
TEST_F(HttpEndpoint, MetricsComeGzippedExactlyWhenAsked) {
    struct Ask {
        const char* what;
        std::vector<std::string> args;
        bool gzip;
        bool curl_decompresses;
    };
    const Ask asks[] = {
        {"curl --compressed", {"--compressed"}, true, true},
        {"as Prometheus asks", {"-H", "Accept-Encoding: gzip"}, true, false},
        {"identity only", {"-H", "Accept-Encoding: identity"}, false, false},
        {"gzip refused", {"-H", "Accept-Encoding: gzip;q=0, identity"}, false, false},
        {"no Accept-Encoding", {}, false, false},
    };
    for (Proto proto : {Proto::http1, Proto::h2c}) {
        for (const Ask& ask : asks) {
            SCOPED_TRACE(std::string(name(proto)) + ", " + ask.what);
            // The process metrics are read at most once a second: a plain page fetched just
            // before or just after is the same page, unless a second turned in between.
            bool matched = false;
            for (int attempt = 0; attempt < 3 && !matched; ++attempt) {
                std::string before = fetch(port_, "/metrics", proto).body;
                Reply reply = fetch(port_, "/metrics", proto, "GET", ask.args);
                std::string after = fetch(port_, "/metrics", proto).body;
                ASSERT_EQ(reply.curl_status, 0);
                ASSERT_EQ(reply.status, 200);
                EXPECT_EQ(reply.headers["content-type"], "text/plain; version=0.0.4");
                std::optional<std::string> page = reply.body;
                EXPECT_EQ(reply.headers.count("vary"), ask.gzip ? 1u : 0u);
                if (ask.gzip) {
                    EXPECT_EQ(reply.headers["vary"], "Accept-Encoding");
                    EXPECT_EQ(reply.headers["content-encoding"], "gzip");
                    if (!ask.curl_decompresses) {
                        EXPECT_EQ(reply.headers["content-length"],
                                  std::to_string(reply.body.size()));
                        page = gunzip(reply.body);
                        ASSERT_TRUE(page.has_value()) << "not one gzip member";
                    }
                } else {
                    EXPECT_EQ(reply.headers.count("content-encoding"), 0u);
                    EXPECT_EQ(reply.headers["content-length"], std::to_string(reply.body.size()));
                }
                matched = *page == before || *page == after;
                if (!matched || !ask.gzip) continue;
                write_file(tree_->root() / "decompressed.txt", *page);
                ProcessResult check = run_process(
                    {"sh", "-c", "promtool check metrics < decompressed.txt"}, tree_->root());
                EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
            }
            EXPECT_TRUE(matched);
        }
    }
}

// The suite's service has no broker and a retry budget of one attempt: its collection task
// gives up at once, without a single pass, and the scrape says so.
TEST_F(HttpEndpoint, CollectionSelfMetricsShowATaskThatGaveUpBeforeItsFirstPass) {
    const std::string host = "{HOST=\"" + host_name() + "\"} ";
    const std::string running = "\nplumo_collection_running" + host;
    std::string page;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
        page = fetch(port_, "/metrics", Proto::http1).body;
        if (page.find(running + "0\n") != std::string::npos) break;
        ASSERT_LT(std::chrono::steady_clock::now(), until) << page;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string expected[] = {
        "# HELP plumo_collection_last_pass_duration_seconds wall time of the last collection pass "
        "that reached the traffic gauges\n"
        "# TYPE plumo_collection_last_pass_duration_seconds gauge\n"
        "plumo_collection_last_pass_duration_seconds" +
            host + "0\n",
        "# HELP plumo_collection_last_pass_timestamp_seconds Unix time at which the last "
        "collection pass that reached the traffic gauges ended\n"
        "# TYPE plumo_collection_last_pass_timestamp_seconds gauge\n"
        "plumo_collection_last_pass_timestamp_seconds" +
            host + "0\n",
        "# HELP plumo_collection_passes_total collection passes that reached the traffic gauges\n"
        "# TYPE plumo_collection_passes_total counter\n"
        "plumo_collection_passes_total" +
            host + "0\n",
        "# HELP plumo_collection_running 1 while the collection task runs, 0 once it has given "
        "up\n"
        "# TYPE plumo_collection_running gauge\n"
        "plumo_collection_running" +
            host + "0\n",
    };
    for (const std::string& family : expected) {
        EXPECT_NE(page.find(family), std::string::npos) << family << "\nnot in\n" << page;
    }
}

TEST_F(HttpEndpoint, TargetsInAbsoluteFormRouteByTheirPath) {
    std::string authority = "127.0.0.1:" + std::to_string(port_);
    struct Case {
        std::string target;
        int status;
    };
    const Case cases[] = {
        {"http://" + authority + "/metrics", 200},
        {"http://" + authority + "/metrics?x=1", 200},
        {"http://" + authority + "/metrics/", 404},
        {"http://" + authority, 200},
        {authority, 404},  // authority form has no path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Reply reply = fetch(port_, "/", Proto::http1, "GET", {"--request-target", c.target});
        ASSERT_EQ(reply.curl_status, 0);
        EXPECT_EQ(reply.status, c.status);
    }
}

TEST_F(HttpEndpoint, OversizedRequestHeadsAreRefused) {
    std::string big = "X-Big: " + std::string(70 * 1024, 'a');
    Reply h1 = fetch(port_, "/", Proto::http1, "GET", {"-H", big});
    EXPECT_EQ(h1.status, 431);
    Reply h2 = fetch(port_, "/", Proto::h2c, "GET", {"-H", big});
    // The stream is reset before any answer: curl tries again on fresh connections, then gives
    // up with "failure when receiving data from the peer" (not a time-out, 28).
    constexpr int CURLE_RECV_ERROR = 56;
    EXPECT_EQ(h2.curl_status, CURLE_RECV_ERROR);
    EXPECT_EQ(h2.status, 0);
    // Just under the limit is fine, and the server is unharmed.
    std::string fits = "X-Fits: " + std::string(60 * 1024, 'a');
    for (Proto proto : {Proto::http1, Proto::h2c}) {
        EXPECT_EQ(fetch(port_, "/", proto, "GET", {"-H", fits}).status, 200) << name(proto);
    }
}

TEST_F(HttpEndpoint, ConcurrentScrapesAllSucceed) {
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/metrics";
    for (bool h1 : {false, true}) {
        std::vector<std::string> argv{"h2load", "-n", "200", "-c", "8", "-m", "4", url};
        if (h1) argv.insert(argv.begin() + 1, "--h1");
        ProcessResult run = run_process(argv, {}, std::chrono::seconds(60));
        ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("200 succeeded, 0 failed, 0 errored"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("status codes: 200 2xx, 0 3xx, 0 4xx, 0 5xx"), std::string::npos)
            << run.out;
    }
}

TEST_F(HttpEndpoint, Http1RequestsMayArriveByteByByteAndPipelined) {
    Connection connection(port_);
    ASSERT_TRUE(connection.connected());
    send_byte_by_byte(connection, "GET /?x HTTP/1.1\r\nHost: x\r\n\r\n");
    connection.send(
        "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
        "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got = connection.read_until_closed(std::chrono::seconds(10));
    std::string root = page("root.html");
    std::string notfound = page("notfound.html");
    std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(root.size()) + "\r\n\r\n" + root +
        "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(notfound.size()) +
        "\r\n\r\n" + notfound +
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(root.size()) +
        "\r\nConnection: close\r\n\r\n" + root;
    EXPECT_EQ(got, expected);
}

TEST_F(HttpEndpoint, Http2PrefaceMayArriveSplit) {
    Connection connection(port_);
    ASSERT_TRUE(connection.connected());
    send_byte_by_byte(connection, PREFACE);
    // HEADERS, END_STREAM | END_HEADERS, stream 1: :method GET, :path /, :scheme http from
    // the static table, :authority "x" as a literal.
    const std::string headers("\x00\x00\x06\x01\x05\x00\x00\x00\x01\x82\x84\x86\x41\x01x", 15);
    // GOAWAY (no server stream, NO_ERROR) ends the connection once the answer is out.
    const std::string goaway("\x00\x00\x08\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                             17);
    connection.send(EMPTY_SETTINGS + headers + goaway);
    std::string body;
    bool ok_status = false;
    for (const Frame& f : frames(connection.read_until_closed(std::chrono::seconds(10)))) {
        if (f.stream != 1) continue;
        if (f.type == 0x01) ok_status = f.payload.starts_with("\x88");  // :status 200
        if (f.type == 0x00) body += f.payload;
    }
    EXPECT_TRUE(ok_status);
    EXPECT_EQ(body, page("root.html"));
}

TEST_F(HttpEndpoint, MalformedInputIsAnsweredThenClosed) {
    {
        Connection connection(port_);
        connection.send("GET / HTTP/1.1\r\nNo colon here\r\n\r\n");
        std::string got = connection.read_until_closed(std::chrono::seconds(10));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
    }
    {
        // DATA on stream 0 is a connection error: GOAWAY with PROTOCOL_ERROR, then close.
        Connection connection(port_);
        const std::string data_on_stream_0(9, '\0');
        connection.send(PREFACE + EMPTY_SETTINGS + data_on_stream_0);
        auto got = frames(connection.read_until_closed(std::chrono::seconds(10)));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().type, 0x07);
        EXPECT_EQ(got.back().payload.substr(4, 4), std::string("\x00\x00\x00\x01", 4));
    }
    EXPECT_EQ(fetch(port_, "/", Proto::h2c).status, 200);
}

}  // namespace
}  // namespace plumo::testing
