// What no client can hold on the real binary: the descriptor table, HTTP/2 answers that do not
// move, idle HTTP/2 connections, and request bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attacks.hpp"
#include "exporter_process.hpp"
#include "footprint.hpp"
#include "h2_frames.hpp"
#include "raw_connection.hpp"
#include "scrape_monitor.hpp"

namespace plumo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An exporter on loopback that admits 127.0.0.1, started through `launcher` when given.
struct Service {
    explicit Service(const std::vector<std::string>& launcher = {}) : port(free_port()) {
        auto args = exporter_args("127.0.0.1:" + std::to_string(port), {"127.0.0.1"});
        // No broker at this port: the collection task gives up at once and stays out of the way.
        args.insert(args.end(), {"--amqp_port", std::to_string(free_port())});
        process = std::make_unique<Exporter>(tree, args, launcher);
        EXPECT_TRUE(wait_for_port(port, 10s)) << tree.output();
    }

    DeployTree tree;
    uint16_t port;
    std::unique_ptr<Exporter> process;
};

// With the descriptor table full of clients off the allow-list (idle, half-way through a
// head, or refused and gone quiet), an allowed scraper is still served within a second: the
// listener sheds the connection idle longest, refused clients first. Without the shedding it
// would get no answer at all, while a busy machine may make one round slow: the rounds' median
// is held to the second, each round to a few seconds.
TEST(HttpLimits, AFullDescriptorTableStillServesAnAllowedScraperWithinASecond) {
    Service service({"prlimit", "--nofile=256:256", "--"});
    std::vector<std::unique_ptr<abuse::Socket>> outsiders;
    for (size_t i = 0; i < 400; ++i) {
        auto socket = std::make_unique<abuse::Socket>(service.port, abuse::OUTSIDER);
        if (i % 4 == 0) {
            socket->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");  // refused, then quiet
        } else {
            socket->send(abuse::idle_opening(i));
        }
        outsiders.push_back(std::move(socket));
    }
    std::vector<double> took;
    for (int round = 0; round < 5; ++round) {
        auto started = Clock::now();
        std::string page = scrape_http1(service.port, 5s);
        took.push_back(std::chrono::duration<double>(Clock::now() - started).count());
        EXPECT_FALSE(page.starts_with("failed: ")) << "round " << round << ": " << page;
        EXPECT_LT(took.back(), 3.0) << "round " << round;
        // More outsiders keep coming meanwhile.
        for (size_t i = 0; i < 50; ++i) {
            outsiders.push_back(std::make_unique<abuse::Socket>(service.port, abuse::OUTSIDER));
            outsiders.back()->send(abuse::idle_opening(i));
        }
    }
    std::sort(took.begin(), took.end());
    EXPECT_LT(took[took.size() / 2], 1.0) << "the median round, in seconds";
    EXPECT_FALSE(service.process->wait_exit(0ms).has_value())
        << "the service ended: " << service.tree.output();
    EXPECT_LE(footprint(service.process->pid()).descriptors, 256u);
}

// HTTP/2 clients that advertise no window keep their connections alive with PINGs and new
// requests while none of their answers moves: the connections end with GOAWAY after the idle
// time-out all the same, and the memory their answers held goes back. An idle HTTP/2
// connection ends with GOAWAY too.
TEST(HttpLimits, Http2ConnectionsWhoseAnswersDoNotMoveEndWithGoawayAndGiveTheirMemoryBack) {
    Service service;
    const pid_t pid = service.process->pid();
    ASSERT_FALSE(scrape_http1(service.port, 3s).starts_with("failed: "));
    const Footprint baseline = footprint(pid);

    constexpr int STALLED = 100;
    std::vector<std::unique_ptr<Connection>> stalled;
    for (int c = 0; c < STALLED; ++c) {
        auto connection = std::make_unique<Connection>(service.port);
        std::string opening = std::string(h2::PREFACE) + h2::settings_with_window(0);
        for (uint32_t stream = 1; stream < 200; stream += 2) opening += h2::get(stream, "/metrics");
        connection->send(opening);
        stalled.push_back(std::move(connection));
    }
    Connection idle(service.port);
    idle.send(std::string(h2::PREFACE) + h2::settings_with_window(65535) + h2::get(1, "/"));

    std::this_thread::sleep_for(2s);
    const Footprint peak = footprint(pid);
    auto started = Clock::now();
    std::vector<bool> ended(STALLED, false);
    uint32_t next_stream = 201;
    while (Clock::now() - started < 75s) {
        int open = 0;
        for (int c = 0; c < STALLED; ++c) {
            if (ended[c]) continue;
            if (stalled[c]->closed_by_server()) {
                ended[c] = true;
                continue;
            }
            ++open;
            stalled[c]->send(h2::ping() + h2::get(next_stream, "/metrics"));
        }
        if (open == 0) break;
        next_stream += 2;
        std::this_thread::sleep_for(5s);
    }
    auto took = Clock::now() - started;
    int still_open = 0;
    for (bool e : ended) still_open += !e;
    EXPECT_EQ(still_open, 0) << "of " << STALLED << " stalled connections";
    EXPECT_LT(took, 70s);

    bool idle_goaway = false;
    for (const h2::Frame& f : h2::frames(idle.read_until_closed(10s))) {
        idle_goaway = idle_goaway || f.type == h2::GOAWAY;
    }
    EXPECT_TRUE(idle_goaway);

    std::this_thread::sleep_for(3s);  // the memory of the burst goes back a moment later
    const Footprint after = footprint(pid);
    EXPECT_GT(peak.rss_kib, baseline.rss_kib);
    EXPECT_LE(after.rss_kib, baseline.rss_kib + 8 * 1024)
        << "baseline " << baseline.text() << ", peak " << peak.text() << ", after " << after.text();
    EXPECT_LE(after.descriptors, baseline.descriptors);
    EXPECT_FALSE(scrape_http1(service.port, 3s).starts_with("failed: "));
}

// No answer waits for a body, and what a client sends after its answer cannot destroy it.
TEST(HttpLimits, BodiesNeitherHoldTheAnswerNorGrowTheService) {
    Service service;
    const pid_t pid = service.process->pid();
    {
        // Announced, never sent: answered at once, and the connection ends with the answer.
        Connection connection(service.port);
        connection.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\n");
        auto started = Clock::now();
        std::string answer = connection.read_until_closed(5s);
        EXPECT_LT(Clock::now() - started, 1s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    }
    {
        // A request that cannot be parsed, and 300 KB after it: its 400 still arrives.
        Connection connection(service.port);
        connection.send("GET / HTTP/1.1\r\nNo colon here\r\n\r\n" + std::string(300 * 1024, 'x'));
        std::string answer = connection.read_until_closed(5s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    }
    {
        // 26 MB of chunked body: answered at its head, then cut off after what the service
        // drops, without the service growing.
        const Footprint before = footprint(pid);
        abuse::Socket socket(service.port, "127.0.0.1");
        ASSERT_TRUE(
            socket.send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
        const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
        size_t sent = 0;
        while (sent < 26u * 1024 * 1024 && socket.send(chunk)) sent += 0x10000;
        EXPECT_LT(sent, 26u * 1024 * 1024) << "the whole body was taken";
        EXPECT_TRUE(socket.read_until_closed(5000));
        const Footprint after = footprint(pid);
        EXPECT_LE(after.rss_kib, before.rss_kib + 2 * 1024)
            << "before " << before.text() << ", after " << after.text();
    }
    EXPECT_FALSE(scrape_http1(service.port, 3s).starts_with("failed: "));
}

}  // namespace
}  // namespace plumo::testing
