// TLS handshakes under way on a listener: bounded, clients off the allow-list shed first, and
// ended at a deadline of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ssl/context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "live_listener.hpp"
#include "support.hpp"
#include "tls_pki.hpp"
#include "util/unique_fd.hpp"

namespace plumo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* ALLOWED = "127.0.0.1";
constexpr const char* OUTSIDER = "127.0.0.2";

// A client from `source` that has sent `bytes` (part of a hello, or nothing) and waits.
class Waiting {
  public:
    Waiting(uint16_t port, const char* source, const std::string& bytes)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to = loopback(port);
        connected_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                     ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                     ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(bytes.size());
    }
    bool connected() const { return connected_; }
    // Whether the server has ended the connection (looked at without waiting).
    bool ended() const {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char byte;
        return ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
    }

  private:
    util::UniqueFd fd_;
    bool connected_ = false;
};

// The first 40 bytes of a hello whose record announces 512.
std::string half_hello() {
    std::string bytes = {'\x16', '\x03', '\x01', '\x02', '\x00', '\x01', '\x00', '\x01', '\xfc'};
    bytes.resize(40, '\x42');
    return bytes;
}

class TlsHandshakes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        TlsPki pki(dir_->path());
        server_ = pki.issue("server");
    }
    static void TearDownTestSuite() { dir_.reset(); }

    // A TLS listener that answers "ok" to everyone and prefers 127.0.0.1.
    static std::unique_ptr<LiveListener> listener(size_t max_handshakes, http::Timeouts timeouts) {
        auto context = std::make_shared<http::TlsContext>(http::TlsContext::tls_server);
        context->use_certificate_chain_file(server_.cert.string());
        context->use_private_key_file(server_.key.string(), http::TlsContext::pem);
        http::ServerSettings settings;
        settings.connection.tls_context = [context] { return context; };
        settings.connection.timeouts = timeouts;
        settings.max_handshakes = max_handshakes;
        const util::IpAddr allowed = *util::parse_ip(ALLOWED);
        settings.preferred = [allowed](const util::IpAddr& client) { return client == allowed; };
        auto service_for = [](const util::IpAddr&) -> http::Service {
            return [](http::Request) {
                return http::Response{200, {}, std::make_shared<const std::string>("ok")};
            };
        };
        return std::make_unique<LiveListener>(2, service_for, settings);
    }

    static Reply fetch_from(uint16_t port, const char* source) {
        return fetch(port, "/", Proto::https1, "GET",
                     {"-k", "--interface", source, "--max-time", "10"});
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline TlsPki::Leaf server_;
};

// A client that has not finished its handshake by the handshake deadline is let go, long
// before the head deadline; one that shakes hands in time is served.
TEST_F(TlsHandshakes, AHandshakeNotDoneByItsDeadlineEnds) {
    http::Timeouts timeouts;
    timeouts.handshake = 300ms;
    auto served = listener(http::MAX_HANDSHAKES, timeouts);
    struct Case {
        const char* what;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"nothing sent", ""},
        {"a record header", half_hello().substr(0, 5)},
        {"half a hello", half_hello()},
    };
    std::vector<std::unique_ptr<Waiting>> clients;
    for (const Case& c : cases) {
        clients.push_back(std::make_unique<Waiting>(served->port(), ALLOWED, c.sent));
        ASSERT_TRUE(clients.back()->connected()) << c.what;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(eventually([&] { return clients[i]->ended(); }, 10s)) << cases[i].what;
    }
    EXPECT_EQ(fetch_from(served->port(), ALLOWED).body, "ok");
}

// With the handshakes under way at their bound, a newcomer makes room by shedding the one under
// way longest, a client off the allow-list before one on it; a newcomer off the list finds no
// room among clients on it.
TEST_F(TlsHandshakes, ANewcomerShedsTheOldestHandshakeOfAnOutsiderFirst) {
    constexpr size_t BOUND = 4;
    struct Case {
        const char* what;
        std::vector<const char*> waiting;  // in the order they came
        const char* newcomer;
        int shed;  // which of the waiting goes; -1: the newcomer is refused
    };
    const std::vector<Case> cases = {
        {"outsiders waiting, one on the list comes",
         {OUTSIDER, OUTSIDER, OUTSIDER, OUTSIDER},
         ALLOWED,
         0},
        {"both waiting: the outsider goes, not the older client on the list",
         {ALLOWED, OUTSIDER, ALLOWED, OUTSIDER},
         ALLOWED,
         1},
        {"outsiders waiting, another outsider comes",
         {OUTSIDER, OUTSIDER, OUTSIDER, OUTSIDER},
         OUTSIDER,
         0},
        {"clients on the list waiting, one more comes",
         {ALLOWED, ALLOWED, ALLOWED, ALLOWED},
         ALLOWED,
         0},
        {"clients on the list waiting, an outsider comes",
         {ALLOWED, ALLOWED, ALLOWED, ALLOWED},
         OUTSIDER,
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto served = listener(BOUND, {});
        std::vector<std::unique_ptr<Waiting>> waiting;
        for (const char* source : c.waiting) {
            waiting.push_back(std::make_unique<Waiting>(served->port(), source, half_hello()));
            ASSERT_TRUE(waiting.back()->connected());
        }
        // All of them are accepted and waiting before the newcomer arrives.
        std::this_thread::sleep_for(200ms);
        for (const auto& client : waiting) ASSERT_FALSE(client->ended());

        Reply newcomer = fetch_from(served->port(), c.newcomer);
        if (c.shed < 0) {
            EXPECT_NE(newcomer.curl_status, 0) << "the newcomer was served";
        } else {
            EXPECT_EQ(newcomer.body, "ok");
            EXPECT_TRUE(eventually([&] { return waiting[c.shed]->ended(); }, 5s))
                << "the handshake waiting longest of its kind was kept";
        }
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (static_cast<int>(i) != c.shed) {
                EXPECT_FALSE(waiting[i]->ended()) << "client " << i;
            }
        }
    }
}

}  // namespace
}  // namespace plumo::testing
