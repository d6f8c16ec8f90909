// Wrong passwords by the thousand on the real binary, with basic auth from the web
// configuration file: bcrypt checks must neither hold the threads that serve connections nor
// outlive the clients that asked for them, so that a scraper with the right password is
// served within a second throughout.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "attacks.hpp"
#include "crypt_hash.hpp"
#include "exporter_process.hpp"
#include "footprint.hpp"
#include "h2_frames.hpp"
#include "http_client.hpp"
#include "support.hpp"

namespace plumo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string USER = "prometheus";
const std::string PASSWORD = "right-s3cret";

std::string base64(const std::string& text) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        uint32_t n = static_cast<uint8_t>(text[i]) << 16;
        if (i + 1 < text.size()) n |= static_cast<uint8_t>(text[i + 1]) << 8;
        if (i + 2 < text.size()) n |= static_cast<uint8_t>(text[i + 2]);
        out += ALPHABET[n >> 18 & 63];
        out += ALPHABET[n >> 12 & 63];
        out += i + 1 < text.size() ? ALPHABET[n >> 6 & 63] : '=';
        out += i + 2 < text.size() ? ALPHABET[n & 63] : '=';
    }
    return out;
}

std::string authorization(const std::string& user, const std::string& password) {
    return "Basic " + base64(user + ":" + password);
}

// An exporter on loopback, in clear text, whose web configuration file names `users` (user
// to bcrypt hash) and nothing else.
struct AuthExporter {
    explicit AuthExporter(const std::vector<std::pair<std::string, std::string>>& users)
        : port(free_port()) {
        std::string config = "basic_auth_users:\n";
        for (const auto& [user, hash] : users) config += "  " + user + ": " + hash + "\n";
        write_file(tree.root() / "web.yml", config);
        auto args = exporter_args("127.0.0.1:" + std::to_string(port), {"127.0.0.1"});
        // No broker at this port: the collection task gives up at once and stays out of the way.
        args.insert(args.end(), {"--amqp_port", std::to_string(free_port()), "--web_config_file",
                                 (tree.root() / "web.yml").string()});
        process = std::make_unique<Exporter>(tree, args);
        EXPECT_TRUE(wait_for_port(port, 10s));
    }

    DeployTree tree;
    uint16_t port;
    std::unique_ptr<Exporter> process;
};

// An HTTP/1.1 client on one connection from 127.0.0.1 that asks and reads one answer at a
// time.
class Http1Client {
  public:
    explicit Http1Client(uint16_t port) : socket_(port, "127.0.0.1") {}
    bool connected() const { return socket_.connected(); }
    // Closes with a reset, leaving no TIME_WAIT behind (see abuse::Socket::reset_on_close).
    void reset_on_close() { socket_.reset_on_close(); }

    // The status of the answer to GET `path` with `authorization` (0 when none came within
    // `limit`); the connection stays open.
    int get(const std::string& path, const std::string& authorization,
            std::chrono::milliseconds limit) {
        if (!socket_.send("GET " + path +
                          " HTTP/1.1\r\nHost: h\r\nAuthorization: " + authorization + "\r\n\r\n")) {
            return 0;
        }
        return read_answer(limit);
    }

  private:
    int read_answer(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            size_t head_end = input_.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                size_t at = input_.find("Content-Length: ");
                size_t length = at < head_end ? std::stoul(input_.substr(at + 16)) : 0;
                if (input_.size() >= head_end + 4 + length) {
                    int status = input_.starts_with("HTTP/1.1 ") ? std::stoi(input_.substr(9)) : 0;
                    input_.erase(0, head_end + 4 + length);
                    return status;
                }
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms || !socket_.receive(input_, left)) return 0;
        }
    }

    abuse::Socket socket_;
    std::string input_;
};

// A GET "/metrics" over HTTP/2 with `authorization`, reset by the client at once, as frames:
// HEADERS (the authorization field a literal that is never indexed) and RST_STREAM.
std::string get_and_reset(uint32_t stream, const std::string& authorization) {
    std::string block("\x82\x86\x41\x01h\x04\x08/metrics", 15);
    block += '\x1f';  // never indexed, name: the static table's "authorization" (23 = 15 + 8)
    block += '\x08';
    block += static_cast<char>(authorization.size());
    block += authorization;
    return h2::frame(h2::HEADERS, h2::END_STREAM | h2::END_HEADERS, stream, block) +
           h2::frame(h2::RST_STREAM, 0, stream, std::string("\0\0\0\x08", 4));  // CANCEL
}

// Waits until the service has used no more than `most` seconds of CPU over a second, for
// `limit` at most; how long that took, or none.
std::optional<Clock::duration> idle_within(pid_t pid, double most, Clock::duration limit) {
    const auto started = Clock::now();
    while (Clock::now() - started < limit) {
        const double before = cpu_seconds(pid);
        std::this_thread::sleep_for(1s);
        if (cpu_seconds(pid) - before <= most) return Clock::now() - started - 1s;
    }
    return std::nullopt;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// 16 HTTP/2 connections each write 1,000 requests with a wrong password, each reset at once,
// in one write: a scraper with the right password on a new connection is answered within a
// second, and the service is idle again within two seconds of the clients leaving (the checks
// of requests already reset are not run).
TEST(CredentialFlood, AnHttp2BurstOfResetRequestsNeitherHoldsTheScraperNorOutlivesItsClients) {
    AuthExporter exporter({{USER, crypt_hash("$2b$", PASSWORD, 10)}});
    const pid_t pid = exporter.process->pid();
    ASSERT_TRUE(idle_within(pid, 0.1, 10s).has_value()) << "not idle after start";

    const std::string wrong = authorization(USER, "wrong");
    std::string burst = std::string(h2::PREFACE) + h2::frame(h2::SETTINGS, 0, 0, "");
    for (uint32_t i = 0; i < 1000; ++i) burst += get_and_reset(2 * i + 1, wrong);
    std::vector<std::unique_ptr<abuse::Socket>> clients;
    for (int c = 0; c < 16; ++c) {
        clients.push_back(std::make_unique<abuse::Socket>(exporter.port, "127.0.0.1"));
        ASSERT_TRUE(clients.back()->connected());
    }
    {
        std::vector<std::jthread> writers;
        for (auto& client : clients) writers.emplace_back([&] { client->send(burst); });
    }
    const double cpu_after_burst = cpu_seconds(pid);

    const auto asked = Clock::now();
    Reply scraped = fetch(exporter.port, "/metrics", Proto::h2c, "GET",
                          {"-u", USER + ":" + PASSWORD, "--max-time", "10"});
    const auto took = Clock::now() - asked;
    EXPECT_EQ(scraped.status, 200);
    EXPECT_NE(scraped.body.find("plumo_http_basic_auth_failed_total{HOST="), std::string::npos);
    EXPECT_LT(took, 1s) << seconds(took) << " s";

    clients.clear();
    const double cpu_at_leaving = cpu_seconds(pid);
    std::optional<Clock::duration> idle = idle_within(pid, 0.1, 10s);
    ASSERT_TRUE(idle.has_value()) << "still busy 10 s after the clients left";
    EXPECT_LE(*idle, 2s) << seconds(*idle) << " s";
    std::printf(
        "credential flood: the burst cost %.2f CPU-s, the scrape took %.3f s, %.2f CPU-s "
        "more after the clients left, idle after %.1f s\n",
        cpu_after_burst, seconds(took), cpu_seconds(pid) - cpu_at_leaving, seconds(*idle));
    EXPECT_FALSE(exporter.process->wait_exit(0ms).has_value()) << "the service ended";
}

// Wrong passwords of a known user and of unknown ones, at cost 12, from many connections at
// once (some kept alive, some new for every few requests): a scraper with the right password
// is served within a second each time, on its kept-alive connection and on new ones.
TEST(CredentialFlood, WrongPasswordsFromManyConnectionsDoNotStarveTheScraper) {
    AuthExporter exporter(
        {{USER, crypt_hash("$2b$", PASSWORD, 12)}, {"other", crypt_hash("$2b$", "another", 12)}});
    const std::string right = authorization(USER, PASSWORD);
    Http1Client kept(exporter.port);
    ASSERT_TRUE(kept.connected());
    // The first request pays the check, as a scraper does once.
    ASSERT_EQ(kept.get("/metrics", right, 10s), 200);

    constexpr int FLOODERS = 200;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::map<int, size_t> statuses;
    std::vector<std::jthread> flood;
    for (int f = 0; f < FLOODERS; ++f) {
        flood.emplace_back([&, f] {
            std::map<int, size_t> mine;
            for (int round = 0; !stop; ++round) {
                Http1Client client(exporter.port);
                // Half the clients keep their connection, half take a new one every 4 requests:
                // tens of thousands of connections in a few seconds, each of which would hold
                // its local port in TIME_WAIT for a minute when closed gently, until the
                // scraper's next connection found no port to bind.
                if (f % 2 != 0) client.reset_on_close();
                for (int i = 0; !stop && client.connected() && (f % 2 == 0 || i < 4); ++i) {
                    const std::string user =
                        i % 2 == 0 ? USER : "nobody-" + std::to_string(f * 1000 + i);
                    const std::string password = "wrong-" + std::to_string(f) + "-" +
                                                 std::to_string(round) + "-" + std::to_string(i);
                    ++mine[client.get("/metrics", authorization(user, password), 15s)];
                    // Answered 503 at once, a flooder on new connections would open and end
                    // thousands a second, and run the machine's ephemeral ports out for every
                    // other test (each ended connection holds its port for a minute).
                    if (f % 2 == 1) std::this_thread::sleep_for(20ms);
                }
            }
            std::lock_guard lock(mutex);
            for (const auto& [status, n] : mine) statuses[status] += n;
        });
    }

    std::this_thread::sleep_for(1s);
    std::vector<double> slowest_kept, slowest_new;
    for (int round = 0; round < 12; ++round) {
        auto asked = Clock::now();
        EXPECT_EQ(kept.get("/metrics", right, 5s), 200) << "kept alive, round " << round;
        slowest_kept.push_back(seconds(Clock::now() - asked));
        asked = Clock::now();
        Http1Client fresh(exporter.port);
        EXPECT_EQ(fresh.get("/metrics", right, 5s), 200) << "new connection, round " << round;
        slowest_new.push_back(seconds(Clock::now() - asked));
        std::this_thread::sleep_for(300ms);
    }
    stop = true;
    flood.clear();

    for (size_t r = 0; r < slowest_kept.size(); ++r) {
        EXPECT_LT(slowest_kept[r], 1.0) << "kept alive, round " << r;
        EXPECT_LT(slowest_new[r], 1.0) << "new connection, round " << r;
    }
    std::string story;
    for (const auto& [status, n] : statuses) {
        story += " " + std::to_string(n) + " x " + std::to_string(status);
        EXPECT_TRUE(status == 401 || status == 503) << n << " answers " << status;
    }
    std::printf("credential flood: slowest scrape %.3f s kept alive, %.3f s new; the flood got%s\n",
                *std::max_element(slowest_kept.begin(), slowest_kept.end()),
                *std::max_element(slowest_new.begin(), slowest_new.end()), story.c_str());
    EXPECT_GT(statuses[401], 0u);
    EXPECT_FALSE(exporter.process->wait_exit(0ms).has_value()) << "the service ended";
}

}  // namespace
}  // namespace plumo::testing
