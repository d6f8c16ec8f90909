#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "loop_watchdog.hpp"
#include "support.hpp"

namespace plumo {
namespace {

using namespace std::chrono_literals;

// Event loops of one thread each, running until the test ends.
struct Loops {
    explicit Loops(size_t n) : contexts(n) {
        for (auto& context : contexts) {
            guards.emplace_back(boost::asio::make_work_guard(context));
            threads.emplace_back([&context] { context.run(); });
        }
    }
    ~Loops() {
        for (auto& context : contexts) context.stop();
    }
    std::vector<boost::asio::io_context*> pointers() {
        std::vector<boost::asio::io_context*> all;
        for (auto& context : contexts) all.push_back(&context);
        return all;
    }
    std::vector<boost::asio::io_context> contexts;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
    std::vector<std::jthread> threads;
};

TEST(LoopWatchdog, SaysAliveOnlyWhileEveryLoopAnswers) {
    Loops loops(2);
    std::atomic<int> alive{0};
    LoopWatchdog watchdog(loops.pointers(), 20ms, [&] { ++alive; });
    ASSERT_TRUE(testing::eventually([&] { return alive >= 3; }, 5s)) << "no pings while healthy";

    // The second loop is stuck in a handler: once the round under way is over, no more pings.
    std::promise<void> release;
    boost::asio::post(loops.contexts[1], [done = release.get_future()]() mutable { done.wait(); });
    std::this_thread::sleep_for(100ms);
    const int when_stuck = alive;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(alive, when_stuck) << "pinged while a loop was stuck";

    release.set_value();
    EXPECT_TRUE(testing::eventually([&] { return alive >= when_stuck + 3; }, 5s))
        << "no pings once the loop answered again";
}

}  // namespace
}  // namespace plumo
