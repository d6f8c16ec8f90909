#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "collector/libvirt/tick_schedule.hpp"

namespace plumo::collector::libvirt {
namespace {

using namespace std::chrono_literals;
using Clock = TickSchedule::Clock;
using std::chrono::milliseconds;

struct Step {
    int64_t ended;
    int64_t next_start;
    const char* what;
};

// Passes of a 3 s schedule, each asked for the next start when it ended; times in ms since
// the connection.
void expect_passes(MissedTicks missed, const std::vector<Step>& steps) {
    const Clock::time_point connected = Clock::time_point{} + 24h;
    TickSchedule schedule(connected, 3s, missed);
    EXPECT_EQ(schedule.next_pass(connected), connected + 3s) << "one interval after connecting";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(schedule.next_pass(connected + milliseconds(step.ended)),
                  connected + milliseconds(step.next_start));
    }
}

TEST(TickSchedule, ByDefaultEveryMissedTickGetsItsPassBackToBack) {
    expect_passes(MissedTicks::count,
                  {
                      {3'500, 6'000, "ended before the next tick: wait for it"},
                      {13'000, 13'000, "a 7 s pass overran the ticks at 9 and 12 s: one at once"},
                      {13'100, 13'100, "and the other right after it"},
                      {13'200, 15'000, "then the grid"},
                      {18'000, 18'000, "ended just as a tick fell due: that tick at once"},
                      {18'100, 21'000, "and the next one on the grid"},
                      {30'500, 30'500, "overran 24, 27 and 30 s: three passes back to back"},
                      {30'600, 30'600, "the second"},
                      {30'700, 30'700, "the third"},
                      {30'800, 33'000, "then the grid: one pass per elapsed interval"},
                  });
}

TEST(TickSchedule, MergedAnOverrunIsFollowedByOnePassAtOnceThenTheGrid) {
    expect_passes(
        MissedTicks::merge,
        {
            {3'500, 6'000, "ended before the next tick: wait for it"},
            {13'200, 13'200, "overran the ticks at 9 and 12 s: one pass at once for both"},
            {13'500, 15'000, "then the grid again, not an interval after the catch-up"},
            {18'000, 18'000, "ended just as a tick fell due: that tick at once"},
            {18'100, 21'000, "and the next one on the grid"},
            {3'621'500, 3'621'500, "an hour's stall: one pass at once, not 1,200"},
            {3'624'200, 3'624'200, "that pass overran the tick at 3,624 s: one more at once"},
            {3'624'300, 3'627'000, "then the grid"},
        });
}

}  // namespace
}  // namespace plumo::collector::libvirt
