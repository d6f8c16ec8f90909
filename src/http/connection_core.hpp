#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "http/connection_table.hpp"
#include "http/deadline.hpp"
#include "http/limits.hpp"
#include "http/message.hpp"
#include "http/preface.hpp"
#include "http/stream.hpp"

namespace plumo::http {

// What a connection is made of, whatever it is doing: handed whole from each of its phases to
// the next.
struct ConnectionParts {
    // Released last: the connection counts as open until all else of it is gone. None where
    // nothing counts connections.
    std::shared_ptr<ConnectionSlot> slot;
    Stream stream;
    Service service;
    Timeouts timeouts;
    // The first request head must be complete by then, counted from the connection's start.
    std::chrono::steady_clock::time_point head_deadline;
};

// One phase of a connection: the clear-text detector or the TLS handshake first, then the
// HTTP/1.1 or HTTP/2 session. A phase owns the connection's parts while it runs, and everything
// of how a connection ends is here: the listener's shedding, the deadline, closing at once and
// lingering. Every handler of a phase runs on the connection's event loop and keeps the phase
// alive (self()); the phase that hands the connection on lets go of it.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~ConnectionCore() = default;
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    // Runs the phase, on the connection's loop. `first_bytes` were already read from the
    // stream (by the detector).
    virtual void start(std::string_view first_bytes) = 0;

    // Where the connection's handlers run: answers made elsewhere come back there.
    Executor executor() const { return executor_; }

  protected:
    explicit ConnectionCore(ConnectionParts parts);

    // From now on the connection is this phase's: shedding it from its listener's table (and
    // from `also`, another table it has a place in) closes it here.
    void take_over(ConnectionSlot* also = nullptr);

    // The protocol is known: the connection goes on as that protocol's session, which is
    // given `first_bytes` (already read) first. This phase is over.
    void hand_over(Protocol protocol, std::string_view first_bytes);

    // The connection ends unless something moves it on by then (see Deadline).
    void expire_at(Clock::time_point at);
    void expire_in(std::chrono::milliseconds after) { expire_at(Clock::now() + after); }

    // Ends the connection now, once: every operation under way completes with an error.
    void close();
    // Ends it gently: no more is sent, and for the linger time at most what the peer still
    // sends is read and dropped (see Stream::async_linger); then it closes.
    void linger();
    // The same in two steps, for a phase that has a read under way: the linger time starts
    // now, and the draining once the read is over.
    void end_within_linger();
    void drain();

    bool serving() const { return state_ == State::serving; }
    bool ending() const { return state_ == State::ending; }
    bool closed() const { return state_ == State::closed; }

    Stream& stream() { return parts_.stream; }
    const Service& service() const { return parts_.service; }
    const Timeouts& timeouts() const { return parts_.timeouts; }
    Clock::time_point head_deadline() const { return parts_.head_deadline; }
    // Whether the connection owes no answer, for the listener's shedding (see ConnectionSlot).
    void set_idle(bool idle) {
        if (parts_.slot) parts_.slot->set_idle(idle);
    }

  private:
    // serving: reading requests and answering them; ending: its last bytes out, the
    // connection lingers; closed; handed on: the parts went to the next phase.
    enum class State { serving, ending, closed, handed_on };

    // The deadline has passed; by default the connection ends.
    virtual void expired() { close(); }
    // The connection is closing: what its phase waits for (answers made elsewhere) is not
    // done.
    virtual void closing() {}

    ConnectionParts parts_;
    const Executor executor_;
    Deadline deadline_;
    State state_ = State::serving;
};

// A phase that hands itself to its handlers as what it is.
template <typename Derived>
class Phase : public ConnectionCore {
  protected:
    explicit Phase(ConnectionParts parts) : ConnectionCore(std::move(parts)) {}

    std::shared_ptr<Derived> self() {
        return std::static_pointer_cast<Derived>(shared_from_this());
    }
};

// The sessions a connection goes on as once its protocol is known (see hand_over).
std::shared_ptr<ConnectionCore> http1_session(ConnectionParts parts);
std::shared_ptr<ConnectionCore> http2_session(ConnectionParts parts);

}  // namespace plumo::http
