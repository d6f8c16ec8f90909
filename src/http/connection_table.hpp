#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "http/stream.hpp"

namespace plumo::http {

class ConnectionTable;

// One open connection as the listener sees it. The connection marks itself idle while it owes
// no answer, and says how it is ended from outside; the entry leaves the table when the
// connection's last handler ends.
class ConnectionSlot : public std::enable_shared_from_this<ConnectionSlot> {
  public:
    using Clock = std::chrono::steady_clock;

    ConnectionSlot(std::shared_ptr<ConnectionTable> table, bool preferred, Executor executor,
                   std::shared_ptr<const void> hold);
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    // Idle: waiting for a request (or the rest of its head) and owing no answer.
    void set_idle(bool idle) {
        if (idle) idle_since_.store(Clock::now().time_since_epoch().count());
        idle_.store(idle, std::memory_order_release);
    }
    bool idle() const { return idle_.load(std::memory_order_acquire); }
    Clock::time_point idle_since() const {
        return Clock::time_point(Clock::duration(idle_since_.load()));
    }
    bool preferred() const { return preferred_; }

    // How the connection's current phase ends it; set and run on the connection's loop.
    void set_closer(std::function<void()> close) { closer_ = std::move(close); }
    // Ends the connection from any thread: its closer runs on its loop.
    void shed();

  private:
    friend class ConnectionTable;

    std::shared_ptr<ConnectionTable> table_;
    bool preferred_;
    Executor executor_;
    std::shared_ptr<const void> hold_;
    std::atomic<bool> idle_{true};
    std::atomic<Clock::rep> idle_since_;
    std::function<void()> closer_;
    bool shedding_ = false;  // under the table's lock
    std::list<ConnectionSlot*>::iterator place_;
};

// The open connections of one listener, bounded: when a connection arrives with the table
// full, room is made by shedding the connection that has been idle longest, a client that
// does not come first (off the allow-list) before one that does; a client that comes first
// may also push out a busy one that does not. Shedding is asynchronous: the count falls once
// the shed connection's handlers have ended. A listener keeps a second table for its TLS
// handshakes under way, whose entries never mark themselves busy: a newcomer there sheds the
// handshake under way longest, an outsider's first.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
  public:
    explicit ConnectionTable(size_t bound) : bound_(bound) {}

    // Counts a newly accepted connection in; none when there is no room for it (it is then to
    // be closed at once).
    std::shared_ptr<ConnectionSlot> open(bool preferred, Executor executor,
                                         std::shared_ptr<const void> hold);

    // Sheds the connection idle longest, whatever its client, to free a descriptor; false when
    // none is idle.
    bool shed_idle();

    size_t size() const;
    size_t bound() const { return bound_; }

  private:
    friend class ConnectionSlot;

    // Under the lock: the connection to shed for a newcomer, marked as being shed; none when
    // no connection may go for it.
    std::shared_ptr<ConnectionSlot> take_victim(bool for_preferred, bool idle_only);
    void remove(ConnectionSlot& slot);

    const size_t bound_;
    mutable std::mutex mutex_;
    std::list<ConnectionSlot*> slots_;
    size_t shedding_ = 0;
};

// How many connections a listener may hold: MAX_CONNECTIONS, or fewer when the descriptor
// table is smaller, RESERVED_DESCRIPTORS kept for the rest of the service.
size_t connection_bound();

}  // namespace plumo::http
