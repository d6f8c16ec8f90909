// The endpoint's event loops: connections spread over them at accept, each served on one
// thread to its end.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "live_listener.hpp"
#include "support.hpp"
#include "util/unique_fd.hpp"

namespace plumo::testing {
namespace {

using namespace std::chrono_literals;

// A kept-alive HTTP/1.1 client that asks for "/" and waits for each two-byte answer.
class KeptAlive {
  public:
    explicit KeptAlive(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr = loopback(port);
        connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    bool connected() const { return connected_; }

    // True when the answer came within a few seconds.
    bool ask() {
        const std::string request = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
        if (::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            return false;
        }
        std::string got;
        while (got.find("\r\n\r\nok") == std::string::npos) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return false;
            char buffer[1024];
            ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            got.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

  private:
    util::UniqueFd fd_;
    bool connected_ = false;
};

// The thread that runs each loop of `runtime`.
std::vector<std::thread::id> loop_threads(Runtime& runtime) {
    std::vector<std::thread::id> threads;
    for (boost::asio::io_context* loop : runtime.loops()) {
        std::promise<std::thread::id> id;
        boost::asio::post(*loop, [&id] { id.set_value(std::this_thread::get_id()); });
        threads.push_back(id.get_future().get());
    }
    return threads;
}

TEST(EventLoops, ConnectionsSpreadOverTheLoopsAndEachStaysOnItsThread) {
    constexpr unsigned LOOPS = 3;
    constexpr size_t CONNECTIONS = 2 * LOOPS;
    constexpr int REQUESTS = 40;
    std::mutex mutex;
    // Per connection, in the order they were accepted: the thread of each of its requests.
    std::vector<std::vector<std::thread::id>> seen;
    auto service_for = [&](const util::IpAddr&) -> http::Service {
        size_t connection;
        {
            std::lock_guard lock(mutex);
            connection = seen.size();
            seen.emplace_back();
        }
        return [&, connection](http::Request) {
            std::lock_guard lock(mutex);
            seen[connection].push_back(std::this_thread::get_id());
            return http::Response{200, {}, std::make_shared<const std::string>("ok")};
        };
    };
    LiveListener listener(LOOPS, service_for);
    const std::vector<std::thread::id> loops = loop_threads(listener.runtime());
    ASSERT_EQ(std::set(loops.begin(), loops.end()).size(), LOOPS);

    std::vector<std::unique_ptr<KeptAlive>> clients;
    for (size_t i = 0; i < CONNECTIONS; ++i) {
        clients.push_back(std::make_unique<KeptAlive>(listener.port()));
        ASSERT_TRUE(clients.back()->connected());
    }
    // The connections take turns, so that all of them are under way together.
    for (int r = 0; r < REQUESTS; ++r) {
        for (auto& client : clients) ASSERT_TRUE(client->ask()) << "round " << r;
    }

    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), CONNECTIONS);
    std::map<std::thread::id, size_t> per_loop;
    for (size_t c = 0; c < seen.size(); ++c) {
        SCOPED_TRACE("connection " + std::to_string(c));
        ASSERT_EQ(seen[c].size(), static_cast<size_t>(REQUESTS));
        EXPECT_EQ(std::set(seen[c].begin(), seen[c].end()).size(), 1u)
            << "the connection's requests ran on more than one thread";
        EXPECT_NE(std::find(loops.begin(), loops.end(), seen[c].front()), loops.end())
            << "a request ran on a thread of no loop";
        ++per_loop[seen[c].front()];
    }
    // As many connections on each loop.
    EXPECT_EQ(per_loop.size(), LOOPS);
    for (const auto& [thread, connections] : per_loop) EXPECT_EQ(connections, CONNECTIONS / LOOPS);
}

// By default a loop for each CPU the process may run on, and a few at most.
TEST(EventLoops, DefaultIsOnePerAllowedCpuUpToTheCap) {
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    const unsigned available = static_cast<unsigned>(CPU_COUNT(&saved));
    EXPECT_EQ(Runtime::default_loops(), std::min(available, Runtime::MAX_DEFAULT_LOOPS));
    // On one CPU of them: one loop. The affinity is this thread's, which the call reads.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    unsigned on_one = Runtime::default_loops();
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(on_one, 1u);
}

}  // namespace
}  // namespace plumo::testing
