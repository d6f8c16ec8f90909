// Half-finished TLS handshakes from outsiders against the real binary: they cost the service
// next to nothing while they wait, only so many are kept, and an allowed scraper is served
// beside them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attacks.hpp"
#include "exporter_process.hpp"
#include "footprint.hpp"
#include "http/burst_relief.hpp"
#include "http/limits.hpp"
#include "http_client.hpp"
#include "support.hpp"
#include "tls_pki.hpp"

namespace plumo::testing {
namespace {

using namespace std::chrono_literals;

// The first 100 bytes of a ClientHello whose record announces 512.
std::string half_hello() {
    std::string bytes = {'\x16', '\x03', '\x01', '\x02', '\x00', '\x01', '\x00', '\x01', '\xfc'};
    bytes.resize(100, '\x42');
    return bytes;
}

// Outsiders that have each sent half a hello and wait.
class HalfOpen {
  public:
    HalfOpen(uint16_t port, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            auto socket = std::make_unique<abuse::Socket>(port, abuse::OUTSIDER);
            EXPECT_TRUE(socket->connected() && socket->send(half_hello())) << "connection " << i;
            sockets_.push_back(std::move(socket));
        }
        ended_.assign(sockets_.size(), false);
    }

    // How many the service has ended so far.
    size_t ended() {
        size_t count = 0;
        for (size_t i = 0; i < sockets_.size(); ++i) {
            if (!ended_[i]) ended_[i] = sockets_[i]->closed_now();
            count += ended_[i] ? 1 : 0;
        }
        return count;
    }

  private:
    std::vector<std::unique_ptr<abuse::Socket>> sockets_;
    std::vector<bool> ended_;
};

TEST(TlsHandshakeAbuse, HalfOpenHandshakesHoldNoBuffersAndOnlySoManyAreKept) {
    constexpr size_t BELOW_BOUND = http::MAX_HANDSHAKES - 16;
    constexpr size_t FLOOD = 1000;
    ASSERT_GE(raise_descriptor_limit(8192), BELOW_BOUND + FLOOD + 100);
    TempDir dir;
    TlsPki pki(dir.path());
    TlsPki::Leaf server = pki.issue("server");
    DeployTree tree;
    write_file(tree.root() / "web.yml", "tls_server_config:\n  cert_file: " + server.cert.string() +
                                            "\n  key_file: " + server.key.string() + "\n");
    uint16_t port = free_port();
    std::vector<std::string> args =
        exporter_args("127.0.0.1:" + std::to_string(port), {"127.0.0.1"});
    args.insert(args.end(), {"--amqp_port", std::to_string(free_port()), "--web_config_file",
                             (tree.root() / "web.yml").string()});
    Exporter exporter(tree, args);
    ASSERT_TRUE(wait_for_port(port, 10s));
    const std::vector<std::string> tls = {"--cacert", pki.ca_cert().string(), "--max-time", "10"};
    auto scrape = [&] { return fetch(port, "/", Proto::https1, "GET", tls).status; };
    for (int i = 0; i < 5; ++i) ASSERT_EQ(scrape(), 200);
    std::this_thread::sleep_for(1s);
    const size_t idle = footprint(exporter.pid()).rss_kib;

    // Below the bound every one is kept, and none has TLS buffers of its own (tens of KiB each).
    auto waiting = std::make_unique<HalfOpen>(port, BELOW_BOUND);
    std::this_thread::sleep_for(1s);
    const size_t held = footprint(exporter.pid()).rss_kib;
    EXPECT_LE(held, idle + 8 * 1024) << "idle " << idle << " KiB, with " << BELOW_BOUND
                                     << " half-open handshakes " << held << " KiB";
    EXPECT_EQ(waiting->ended(), 0u);

    // A flood beyond the bound: the oldest are let go, and an allowed scraper is served.
    auto flood = std::make_unique<HalfOpen>(port, FLOOD);
    size_t ended = 0;
    EXPECT_TRUE(eventually(
        [&] {
            ended = waiting->ended() + flood->ended();
            return ended >= BELOW_BOUND + FLOOD - http::MAX_HANDSHAKES;
        },
        10s))
        << ended << " of " << BELOW_BOUND + FLOOD << " ended";
    EXPECT_EQ(scrape(), 200);

    waiting.reset();
    flood.reset();
    std::this_thread::sleep_for(http::BurstRelief::SETTLE + 2s);
    EXPECT_LE(footprint(exporter.pid()).rss_kib, idle + 8 * 1024);
    EXPECT_FALSE(exporter.wait_exit(0ms).has_value()) << "the service ended";
}

}  // namespace
}  // namespace plumo::testing
