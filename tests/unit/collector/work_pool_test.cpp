#include "collector/libvirt/work_pool.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace plumo::collector::libvirt {
namespace {

using namespace std::chrono_literals;

TEST(WorkPool, TheBoundIsClampedBetweenTwoAndEight) {
    EXPECT_GE(default_concurrency(), 2u);
    EXPECT_LE(default_concurrency(), 8u);
    EXPECT_EQ(default_concurrency(), std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8));
    EXPECT_EQ(WorkPool(0).workers(), 1u);  // never none: the pass would wait forever
}

// Later jobs finish first (each sleeps less than the one before), yet the results come back
// in index order; never more jobs run at once than there are workers, and as many as that do.
TEST(WorkPool, ResultsComeBackInIndexOrderWhateverOrderTheyFinishIn) {
    for (size_t workers : {1, 3}) {
        SCOPED_TRACE(workers);
        WorkPool pool(workers);
        std::atomic<int> running = 0, most = 0, finished = 0;
        std::array<std::atomic<int>, 8> finish_order;
        for (auto& place : finish_order) place = -1;
        InOrder<std::string> results = pool.map<std::string>(8, [&](size_t i) {
            int now = ++running;
            for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * (8 - i)));
            // With room for both, the first job outlasts the second whatever the machine's
            // load makes of the sleeps.
            if (i == 0 && workers > 1) {
                for (int waited = 0; finish_order[1] < 0 && waited < 5000; ++waited) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            finish_order[i] = finished++;
            --running;
            return "answer " + std::to_string(i);
        });
        ASSERT_EQ(results.size(), 8u);
        for (size_t i = 0; i < 8; ++i) EXPECT_EQ(results.take(i), "answer " + std::to_string(i));
        EXPECT_EQ(most, static_cast<int>(workers));
        if (workers > 1) {
            EXPECT_GT(finish_order[0].load(), finish_order[1].load());
        }
    }
}

// A batch given up before its results are taken: what has not started never starts, what
// runs is waited for, so no job outlives what it refers to; the pool serves on.
TEST(WorkPool, AnAbandonedBatchWaitsForItsRunningJobsAndStartsNoMore) {
    WorkPool pool(2);
    std::atomic<int> started = 0, ended = 0;
    {
        InOrder<int> results = pool.map<int>(10, [&](size_t i) {
            ++started;
            std::this_thread::sleep_for(100ms);
            ++ended;
            return static_cast<int>(i);
        });
        EXPECT_EQ(results.take(0), 0);
    }
    EXPECT_EQ(started.load(), ended.load());
    EXPECT_LE(ended.load(), 4);
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(started.load(), 4);

    InOrder<int> again = pool.map<int>(1, [](size_t) { return 7; });
    EXPECT_EQ(again.take(0), 7);
}

}  // namespace
}  // namespace plumo::collector::libvirt
