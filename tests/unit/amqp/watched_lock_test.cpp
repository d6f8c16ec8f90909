#include "pkg/amqp/watched_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "support.hpp"

namespace plumo::pkg::amqp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;

// Only a broken lock makes a test wait this long, however loaded the machine is.
constexpr auto PATIENCE = 30s;
constexpr auto LIMIT = 50ms;

// Waiting guards and try-guards together, as callers and the keeper take them.
TEST(WatchedLock, GuardsOfManyThreadsNeverOverlap) {
    WatchedLock lock(1ms, [] {});
    std::atomic<int> inside{0};
    int calls = 0;  // not atomic on purpose: only the lock keeps it right
    int tries = 0;
    constexpr int CALLERS = 3, ROUNDS = 2000, TRY_WINS = 500;
    auto call = [&](int& count) {
        EXPECT_EQ(inside.fetch_add(1), 0);
        std::this_thread::yield();  // give an intruder its chance
        ++count;
        inside.fetch_sub(1);
    };
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < CALLERS; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < ROUNDS; ++i) {
                    WatchedLock::Guard guard(lock);
                    call(calls);
                }
            });
        }
        // Tries until it has won its share: while the callers contend, and once they are done
        // the lock is free, so the loop ends however the wins fall.
        threads.emplace_back([&] {
            while (tries < TRY_WINS) {
                WatchedLock::Guard guard(lock, std::try_to_lock);
                if (guard.owns_lock()) call(tries);
            }
        });
    }
    EXPECT_EQ(calls, CALLERS * ROUNDS);
    EXPECT_EQ(tries, TRY_WINS);
    EXPECT_FALSE(lock.busy());
}

TEST(WatchedLock, TryGuardFailsWhileHeldAndOnlyWaitingGuardsCountAsBusy) {
    WatchedLock lock(10ms, [] {});
    EXPECT_FALSE(lock.busy());
    {
        WatchedLock::Guard call(lock);
        EXPECT_TRUE(lock.busy());
        EXPECT_FALSE(WatchedLock::Guard(lock, std::try_to_lock).owns_lock());
    }
    EXPECT_FALSE(lock.busy());

    std::atomic<bool> served{false};
    std::jthread caller;  // before the keeper's guard: released before the caller is joined
    std::optional<WatchedLock::Guard> keeper(std::in_place, lock, std::try_to_lock);
    ASSERT_TRUE(keeper->owns_lock());
    EXPECT_FALSE(lock.busy());
    EXPECT_FALSE(WatchedLock::Guard(lock, std::try_to_lock).owns_lock());

    caller = std::jthread([&] {
        WatchedLock::Guard call(lock);
        served = true;
    });
    // A caller still waiting for the lock already counts: the keeper must leave it the socket.
    EXPECT_TRUE(eventually([&] { return lock.busy(); }, PATIENCE));
    EXPECT_FALSE(served);
    keeper.reset();
    caller.join();
    EXPECT_TRUE(served);
    EXPECT_FALSE(lock.busy());
}

TEST(WatchedLock, AWaitingCallerCutsACallHeldTooLongOnce) {
    std::atomic<int> duties{0};
    std::atomic<int> cuts{0};
    std::atomic<std::thread::id> cutter{};
    WatchedLock lock(5ms, [&] {
        duties.fetch_add(1);
        if (lock.stuck_longer_than(LIMIT) && lock.mark_cut()) {
            cutter = std::this_thread::get_id();
            cuts.fetch_add(1);
        }
    });
    EXPECT_FALSE(lock.was_cut());

    std::atomic<bool> served{false};
    std::jthread waiter;  // before the stuck guard: released before the waiter is joined
    auto start = Clock::now();
    std::optional<WatchedLock::Guard> stuck(std::in_place, lock);
    waiter = std::jthread([&] {
        WatchedLock::Guard call(lock);
        served = true;
    });

    ASSERT_TRUE(eventually([&] { return cuts.load() > 0; }, PATIENCE));
    EXPECT_GT(Clock::now() - start, LIMIT);
    EXPECT_EQ(cutter.load(), waiter.get_id());
    EXPECT_TRUE(lock.was_cut());
    // The waiter keeps watching, but cuts only once; the lock stays with its holder until
    // the holder lets go.
    int seen = duties.load();
    ASSERT_TRUE(eventually([&] { return duties.load() >= seen + 3; }, PATIENCE));
    EXPECT_EQ(cuts.load(), 1);
    EXPECT_FALSE(served);

    stuck.reset();
    waiter.join();
    EXPECT_TRUE(served);
}

TEST(WatchedLock, TheStuckQueryFlipsOnlyOnceTheCallOutlastsTheLimit) {
    WatchedLock lock(10ms, [] {});
    EXPECT_FALSE(lock.stuck_longer_than(0ns));  // no call running
    for (bool keeper : {false, true}) {
        SCOPED_TRACE(keeper ? "try-guard" : "waiting guard");
        auto start = Clock::now();
        {
            std::optional<WatchedLock::Guard> call;
            if (keeper) {
                call.emplace(lock, std::try_to_lock);
            } else {
                call.emplace(lock);
            }
            ASSERT_TRUE(call->owns_lock());
            EXPECT_FALSE(lock.stuck_longer_than(1h));
            ASSERT_TRUE(eventually([&] { return lock.stuck_longer_than(LIMIT); }, PATIENCE, 1ms));
            EXPECT_GT(Clock::now() - start, LIMIT);
        }
        EXPECT_FALSE(lock.stuck_longer_than(0ns));  // released: nothing left to cut
    }
}

}  // namespace
}  // namespace plumo::pkg::amqp
