#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "attacks.hpp"
#include "exporter_process.hpp"
#include "footprint.hpp"
#include "http/burst_relief.hpp"
#include "scrape_monitor.hpp"

namespace plumo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t IDLE_CONNECTIONS = 3000;
constexpr size_t ATTACKS = 6696;
constexpr size_t GREEDY_CLIENTS = 4;
constexpr size_t SLOW_CLIENTS = 300;
constexpr int ATTACK_THREADS = 8;

struct Round {
    size_t connections = 0;
    std::vector<std::string> kept_open;  // attacks the service should have ended but did not
    std::vector<std::string> refused;    // attacks that could not even connect
};

void mark(const char* phase, Clock::time_point since) {
    std::printf("abuse: %s at %.1f s\n", phase,
                std::chrono::duration<double>(Clock::now() - since).count());
    std::fflush(stdout);
}

// Runs every attack kind in turn from several threads at once.
void run_attacks(uint16_t port, Round& round) {
    const auto& kinds = abuse::attacks();
    std::atomic<size_t> next{0}, done{0};
    std::mutex mutex;
    std::vector<std::jthread> threads;
    for (int t = 0; t < ATTACK_THREADS; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            for (size_t i; (i = next++) < ATTACKS;) {
                const abuse::Attack& attack = kinds[i % kinds.size()];
                abuse::Socket socket(port, abuse::OUTSIDER);
                if (!socket.connected()) {
                    std::lock_guard lock(mutex);
                    round.refused.push_back(attack.name);
                    continue;
                }
                if (!attack.run(socket, rng) && attack.needs_close) {
                    std::lock_guard lock(mutex);
                    round.kept_open.push_back(attack.name);
                }
                ++done;
            }
        });
    }
    threads.clear();
    round.connections += done;
}

// Allowed clients that ask for a hundred expositions each and never read them, and outsiders
// that trickle a head one byte at a time; all leave after a few seconds.
void run_greedy_and_slow(uint16_t port, Round& round) {
    std::vector<std::unique_ptr<abuse::Socket>> greedy;
    for (size_t i = 0; i < GREEDY_CLIENTS; ++i) {
        auto socket = std::make_unique<abuse::Socket>(port, "127.0.0.1");
        // The send stops where the service stops reading; that is the point.
        socket->send(abuse::greedy_requests(i % 2 == 1));
        greedy.push_back(std::move(socket));
    }
    std::vector<std::unique_ptr<abuse::Socket>> slow;
    for (size_t i = 0; i < SLOW_CLIENTS; ++i) {
        slow.push_back(std::make_unique<abuse::Socket>(port, abuse::OUTSIDER));
    }
    const std::string head = abuse::slow_head();
    for (char c : head) {
        for (auto& socket : slow) socket->send(std::string(1, c));
        std::this_thread::sleep_for(30ms);
    }
    for (auto& socket : greedy) socket->reset_on_close();
    round.connections += greedy.size() + slow.size();
}

// Waits until the service holds no more descriptors and threads than at `baseline`.
Footprint settle(pid_t pid, const Footprint& baseline, std::chrono::seconds limit) {
    auto give_up = Clock::now() + limit;
    Footprint now = footprint(pid);
    while (Clock::now() < give_up &&
           (now.descriptors > baseline.descriptors || now.threads > baseline.threads)) {
        std::this_thread::sleep_for(200ms);
        now = footprint(pid);
    }
    return now;
}

// What `rounds` rounds of hostile clients did to a freshly started service.
struct Outcome {
    Footprint baseline;
    std::vector<Footprint> afters;  // once each round's clients were gone
    std::string story;
};

// Runs `rounds` rounds of 10,000 hostile connections each against the real binary, with an
// allowed client scraping throughout, and checks what must hold after every round: the
// service is up, answered the allowed client every time, closed what it could not serve,
// and let go of every descriptor and thread once the clients were gone.
Outcome attack(int rounds) {
    Outcome outcome;
    EXPECT_GE(raise_descriptor_limit(16384), IDLE_CONNECTIONS * 2 + 1000)
        << "the descriptor limit is too low for the idle connections";
    DeployTree tree;
    uint16_t port = free_port();
    std::vector<std::string> args =
        exporter_args("127.0.0.1:" + std::to_string(port), {"127.0.0.1"});
    // No broker at this port: the collection task gives up at once and stays out of the way.
    args.insert(args.end(), {"--amqp_port", std::to_string(free_port())});
    Exporter exporter(tree, args);
    if (!wait_for_port(port, 10s)) {
        ADD_FAILURE() << "the service did not listen";
        return outcome;
    }
    pid_t pid = exporter.pid();

    // The baseline is taken once the process has served both protocols and the collection
    // task has given up, so that only what clients cost shows afterwards.
    ScrapeMonitor warm_up(port, 100ms, 3s);
    std::this_thread::sleep_for(2500ms);
    warm_up.stop();
    EXPECT_TRUE(warm_up.failures().empty()) << warm_up.failures().front();
    outcome.baseline = footprint(pid);
    outcome.story = "baseline " + outcome.baseline.text();

    ScrapeMonitor monitor(port, 300ms, 3s);
    auto started = Clock::now();
    Round round;
    for (int r = 0; r < rounds; ++r) {
        Footprint peak;
        {
            std::vector<std::unique_ptr<abuse::Socket>> idle;
            for (size_t i = 0; i < IDLE_CONNECTIONS; ++i) {
                auto socket = std::make_unique<abuse::Socket>(port, abuse::OUTSIDER);
                EXPECT_TRUE(socket->connected()) << "idle connection " << i;
                socket->send(abuse::idle_opening(i));
                idle.push_back(std::move(socket));
            }
            round.connections += idle.size();
            mark("idle connections open", started);
            run_attacks(port, round);
            mark("attacks done", started);
            run_greedy_and_slow(port, round);
            mark("greedy and slow clients done", started);
            peak = footprint(pid);
        }
        // The clients are gone; the service should let go of them at once, not at its
        // time-outs, and hand their memory back to the system a moment later.
        Footprint after = settle(pid, outcome.baseline, 10s);
        std::this_thread::sleep_for(http::BurstRelief::SETTLE + 2s);
        after.rss_kib = footprint(pid).rss_kib;
        outcome.afters.push_back(after);
        outcome.story += "\nround " + std::to_string(r + 1) + ": peak " + peak.text() + "; after " +
                         after.text();
        EXPECT_LE(after.descriptors, outcome.baseline.descriptors) << outcome.story;
        EXPECT_LE(after.threads, outcome.baseline.threads) << outcome.story;
    }
    auto attacked_for = Clock::now() - started;
    monitor.stop();

    EXPECT_FALSE(exporter.wait_exit(0ms).has_value()) << "the service ended";
    EXPECT_GE(round.connections, 10000u * static_cast<size_t>(rounds));
    EXPECT_TRUE(round.kept_open.empty())
        << round.kept_open.size() << " connections with requests that cannot be served were "
        << "left open, the first: " << round.kept_open.front();
    EXPECT_TRUE(round.refused.empty())
        << round.refused.size() << " refused, the first: " << round.refused.front();
    for (const auto& failure : monitor.failures()) ADD_FAILURE() << "scrape " << failure;
    EXPECT_GE(monitor.succeeded(),
              static_cast<size_t>(attacked_for / 300ms) / 2)  // scrapes take time too
        << "slowest scrape " << monitor.slowest().count() << " ms";
    std::printf("abuse: %s\n", outcome.story.c_str());
    return outcome;
}

// What may stay of a round once its clients are gone and the service has handed their memory
// back: Asio keeps the reactor state of as many sockets as were ever open at once for reuse,
// a few hundred bytes each scattered through the heap, and the pages they sit on stay
// resident; about 5 MiB after the 3,300 connections open at once here.
constexpr size_t RESIDUE_KIB = 8 * 1024;

// Hostile and broken clients by the thousand: the service stays up, keeps answering an
// allowed client, and gives back the descriptors they cost once they are gone, and their
// memory a moment later: a burst of connections does not leave the service larger than a
// residue, while they took more than 25 MiB at the peak.
TEST(HttpAbuse, TenThousandHostileConnectionsLeaveTheServiceAnsweringAndUnchanged) {
    Outcome outcome = attack(1);
    ASSERT_EQ(outcome.afters.size(), 1u);
    EXPECT_LE(outcome.afters[0].rss_kib, outcome.baseline.rss_kib + RESIDUE_KIB) << outcome.story;
}

// A second round of the same clients must not add to the resident set: what the first left
// is reused and the rest went back to the system, so rounds of hostile clients do not add up
// (memory the allocator merely kept for reuse did, by about 20 MiB a round).
TEST(HttpAbuse, RepeatedRoundsDoNotGrowTheResidentSet) {
    Outcome outcome = attack(2);
    ASSERT_EQ(outcome.afters.size(), 2u);
    EXPECT_LE(outcome.afters[1].rss_kib, outcome.afters[0].rss_kib + 4 * 1024) << outcome.story;
    EXPECT_LE(outcome.afters[1].rss_kib, outcome.baseline.rss_kib + RESIDUE_KIB) << outcome.story;
}

}  // namespace
}  // namespace plumo::testing
