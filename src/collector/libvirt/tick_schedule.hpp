#pragma once

#include <chrono>

#include "config/options.hpp"

namespace plumo::collector::libvirt {

using options::MissedTicks;

// When the passes of one connected period start. Ticks fall due on a fixed grid, one interval
// apart from the start, and a pass that ends before the next tick waits for it. A pass that
// ends after one or more ticks fell due is followed, with MissedTicks::count, by one pass per
// tick that fell due, back to back, so that the passes of a period equal its elapsed
// intervals; with MissedTicks::merge, by one pass at once standing for all of them and then
// by the next tick of the grid, so that a stall of any length costs one extra pass rather than
// a burst of them.
class TickSchedule {
  public:
    using Clock = std::chrono::steady_clock;

    TickSchedule(Clock::time_point start, Clock::duration interval,
                 MissedTicks missed = MissedTicks::count)
        : interval_(interval), missed_(missed), next_tick_(start + interval) {}

    // When the next pass starts, asked at `now`, when the last one ended (or at the start):
    // the next tick of the grid, or `now` itself when a tick is overdue.
    Clock::time_point next_pass(Clock::time_point now);

  private:
    Clock::duration interval_;
    MissedTicks missed_;
    Clock::time_point next_tick_;  // the earliest tick no pass has stood for yet
};

}  // namespace plumo::collector::libvirt
