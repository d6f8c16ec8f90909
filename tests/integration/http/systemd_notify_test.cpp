#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "exporter_process.hpp"
#include "util/unique_fd.hpp"

namespace plumo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A datagram socket where systemd would listen for a Type=notify unit's messages.
class NotifySocket {
  public:
    explicit NotifySocket(const std::filesystem::path& path)
        : path_(path), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        timeval wait{0, 100'000};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    const std::filesystem::path& path() const { return path_; }

    // Every message that comes within `span`, in order.
    std::vector<std::string> receive_for(Clock::duration span) {
        std::vector<std::string> got;
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            char buffer[4096];
            ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n > 0) got.emplace_back(buffer, static_cast<size_t>(n));
        }
        return got;
    }

  private:
    std::filesystem::path path_;
    util::UniqueFd fd_;
};

// Under a Type=notify unit: what collection is doing, READY=1 once the listener is bound, and
// from then on WATCHDOG=1 at half the watchdog's interval.
TEST(SystemdNotify, StatusReadyThenWatchdogPings) {
    TempDir dir;
    NotifySocket socket(dir.path() / "notify");
    DeployTree tree;
    // No broker answers: one attempt, then collection gives up for good.
    Exporter exporter(tree, exporter_args("127.0.0.1:" + std::to_string(free_port()), {}),
                      {"env", "NOTIFY_SOCKET=" + socket.path().string(), "WATCHDOG_USEC=400000"});
    const std::vector<std::string> texts = socket.receive_for(3s);
    auto index = [&](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) - texts.begin();
    };
    const auto ready = index("READY=1");
    ASSERT_LT(ready, static_cast<long>(texts.size())) << ::testing::PrintToString(texts);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "READY=1"), 1);
    EXPECT_NE(tree.log().find("Listening on http://"), std::string::npos) << "ready before bound";
    const auto connecting = index("STATUS=connecting to the broker");
    const auto stopped = index(
        "STATUS=collection stopped for good: no broker connection within the retry budget; "
        "the endpoint serves the last values");
    EXPECT_LT(connecting, stopped) << ::testing::PrintToString(texts);
    EXPECT_LT(stopped, static_cast<long>(texts.size())) << ::testing::PrintToString(texts);

    size_t pings = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] != "WATCHDOG=1") continue;
        EXPECT_GT(static_cast<long>(i), ready) << "a watchdog ping before READY=1";
        ++pings;
    }
    // Every 200 ms over the seconds after READY=1: about a dozen, and a few however loaded the
    // machine.
    EXPECT_GE(pings, 4u) << ::testing::PrintToString(texts);
}

}  // namespace
}  // namespace plumo::testing
