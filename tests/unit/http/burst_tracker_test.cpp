#include <gtest/gtest.h>

#include <optional>

#include "http/burst_tracker.hpp"

namespace plumo::http {
namespace {

// Opens `peak` connections, then closes them one by one; the open count at which the burst
// first counted as over.
std::optional<size_t> burst_over_at(BurstTracker& tracker, size_t peak) {
    while (tracker.open() < peak) tracker.opened();
    while (tracker.open() > 0) {
        if (tracker.closed()) return tracker.open();
    }
    return std::nullopt;
}

TEST(BurstTracker, ABurstIsOverAtAQuarterOfItsPeakAndAtLeastMinBurstBelowIt) {
    static_assert(BurstTracker::MIN_BURST == 64, "the cases below are worked out for 64");
    struct Case {
        size_t peak;
        std::optional<size_t> over_at;
    } cases[] = {
        {1, std::nullopt}, {63, std::nullopt}, {64, 0},     {80, 16},
        {85, 21},          {100, 25},          {1000, 250}, {10000, 2500},
    };
    for (const auto& c : cases) {
        BurstTracker tracker;
        EXPECT_EQ(burst_over_at(tracker, c.peak), c.over_at) << "peak " << c.peak;
    }
}

TEST(BurstTracker, AfterARestartTheNextBurstCountsFromTheConnectionsStillOpen) {
    BurstTracker tracker;
    ASSERT_EQ(burst_over_at(tracker, 100), 25u);
    EXPECT_TRUE(tracker.closed()) << "over until dealt with";
    tracker.restart();
    EXPECT_EQ(burst_over_at(tracker, 0), std::nullopt) << "the last 24 leaving are no burst";
    EXPECT_EQ(burst_over_at(tracker, 200), 50u);
}

TEST(BurstTracker, SteadyChurnBesideLongLivedConnectionsIsNoBurst) {
    BurstTracker tracker;
    for (int i = 0; i < 10; ++i) tracker.opened();
    for (int i = 0; i < 10000; ++i) {
        tracker.opened();
        ASSERT_FALSE(tracker.closed()) << "close " << i;
    }
    EXPECT_EQ(tracker.open(), 10u);
}

}  // namespace
}  // namespace plumo::http
