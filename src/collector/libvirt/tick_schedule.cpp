#include "collector/libvirt/tick_schedule.hpp"

namespace plumo::collector::libvirt {

TickSchedule::Clock::time_point TickSchedule::next_pass(Clock::time_point now) {
    if (next_tick_ > now) {
        const Clock::time_point due = next_tick_;
        next_tick_ += interval_;
        return due;
    }
    if (missed_ == MissedTicks::count) {
        // The earliest tick still owed gets its pass now; the others follow one by one.
        next_tick_ += interval_;
        return now;
    }
    // Every tick up to now fell due while the last pass ran: one pass now stands for them all.
    next_tick_ += ((now - next_tick_) / interval_ + 1) * interval_;
    return now;
}

}  // namespace plumo::collector::libvirt
