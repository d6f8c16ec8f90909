#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exporter_process.hpp"
#include "http_client.hpp"
#include "raw_connection.hpp"

namespace plumo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clients that never complete a request head hold nobody up, and are dropped once the head
// time-out passes, even when they keep trickling bytes.
TEST(HttpSlowClients, StalledConnectionsNeitherBlockOthersNorLastPastTheHeadTimeout) {
    DeployTree tree;
    uint16_t port = free_port();
    Exporter exporter(tree, exporter_args("127.0.0.1:" + std::to_string(port), {"127.0.0.1"}));
    ASSERT_TRUE(wait_for_port(port, std::chrono::seconds(10)));

    struct Stalled {
        const char* what;
        std::string opening;
        bool trickle;
        std::unique_ptr<Connection> connection;
        std::optional<Clock::duration> closed_after;
    };
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    const std::string empty_settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    std::vector<Stalled> stalled;
    for (int i = 0; i < 20; ++i) {
        stalled.push_back({"partial HTTP/1.1 head", "GET / HTTP/1.1\r\nHost: x\r\n", false});
    }
    stalled.push_back({"nothing sent", "", false});
    stalled.push_back({"partial preface", preface.substr(0, 10), false});
    stalled.push_back({"HTTP/2 without a request", preface + empty_settings, false});
    stalled.push_back({"HTTP/1.1 head trickled byte by byte", "GET / HTTP/1.1\r\nX-A: ", true});

    auto start = Clock::now();
    for (auto& s : stalled) {
        s.connection = std::make_unique<Connection>(port);
        ASSERT_TRUE(s.connection->connected()) << s.what;
        s.connection->send(s.opening);
    }
    for (Proto proto : {Proto::http1, Proto::h2c}) {
        auto asked = Clock::now();
        EXPECT_EQ(fetch(port, "/", proto).status, 200) << name(proto);
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2)) << name(proto);
    }

    auto give_up = start + std::chrono::seconds(40);
    size_t open = stalled.size();
    while (open > 0 && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (auto& s : stalled) {
            if (s.closed_after) continue;
            if (s.trickle) s.connection->send("a");
            if (s.connection->closed_by_server()) {
                s.closed_after = Clock::now() - start;
                --open;
            }
        }
    }
    for (const auto& s : stalled) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(s.closed_after.has_value());
        EXPECT_GE(*s.closed_after, std::chrono::seconds(29));
        EXPECT_LE(*s.closed_after, std::chrono::seconds(33));
    }
    EXPECT_EQ(fetch(port, "/metrics", Proto::h2c).status, 200);
}

}  // namespace
}  // namespace plumo::testing
