#include "http/connection_table.hpp"

#include <sys/resource.h>

#include <boost/asio/post.hpp>

#include <algorithm>

#include "http/limits.hpp"

namespace plumo::http {

ConnectionSlot::ConnectionSlot(std::shared_ptr<ConnectionTable> table, bool preferred,
                               Executor executor, std::shared_ptr<const void> hold)
    : table_(std::move(table)),
      preferred_(preferred),
      executor_(std::move(executor)),
      hold_(std::move(hold)),
      idle_since_(Clock::now().time_since_epoch().count()) {}

ConnectionSlot::~ConnectionSlot() {
    if (table_) table_->remove(*this);
}

void ConnectionSlot::shed() {
    boost::asio::post(executor_, [self = shared_from_this()] {
        if (self->closer_) self->closer_();
    });
}

std::shared_ptr<ConnectionSlot> ConnectionTable::open(bool preferred, Executor executor,
                                                      std::shared_ptr<const void> hold) {
    auto slot = std::make_shared<ConnectionSlot>(shared_from_this(), preferred, std::move(executor),
                                                 std::move(hold));
    std::shared_ptr<ConnectionSlot> victim;
    {
        std::lock_guard lock(mutex_);
        if (slots_.size() - shedding_ >= bound_) {
            victim = take_victim(preferred, !preferred);
            if (!victim) {
                slot->table_.reset();  // never counted in
                return nullptr;
            }
        }
        slots_.push_front(slot.get());
        slot->place_ = slots_.begin();
    }
    if (victim) victim->shed();
    return slot;
}

std::shared_ptr<ConnectionSlot> ConnectionTable::take_victim(bool for_preferred, bool idle_only) {
    std::shared_ptr<ConnectionSlot> best;
    auto better = [&](const ConnectionSlot& candidate) {
        if (!best) return true;
        if (candidate.preferred_ != best->preferred_) return !candidate.preferred_;
        if (candidate.idle() != best->idle()) return candidate.idle();
        return candidate.idle_since() < best->idle_since();
    };
    for (ConnectionSlot* candidate : slots_) {
        if (candidate->shedding_) continue;
        bool idle = candidate->idle();
        // An idle connection of anyone for a client that comes first, an idle one of a client
        // that does not for anyone, and a busy one of a client that does not only for one
        // that comes first.
        if (!idle && (idle_only || candidate->preferred_)) continue;
        if (idle && candidate->preferred_ && !for_preferred) continue;
        if (!better(*candidate)) continue;
        // A connection whose last handler has just ended waits on the lock to leave.
        if (auto alive = candidate->weak_from_this().lock()) best = std::move(alive);
    }
    if (best) {
        best->shedding_ = true;
        ++shedding_;
    }
    return best;
}

bool ConnectionTable::shed_idle() {
    std::shared_ptr<ConnectionSlot> victim;
    {
        std::lock_guard lock(mutex_);
        victim = take_victim(true, true);
    }
    if (!victim) return false;
    victim->shed();
    return true;
}

size_t ConnectionTable::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

void ConnectionTable::remove(ConnectionSlot& slot) {
    std::lock_guard lock(mutex_);
    if (slot.shedding_) --shedding_;
    slots_.erase(slot.place_);
}

size_t connection_bound() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return MAX_CONNECTIONS;
    }
    size_t descriptors = static_cast<size_t>(limit.rlim_cur);
    if (descriptors <= 2 * RESERVED_DESCRIPTORS) return std::max<size_t>(descriptors / 2, 1);
    return std::min(MAX_CONNECTIONS, descriptors - RESERVED_DESCRIPTORS);
}

}  // namespace plumo::http
