#include "http/burst_relief.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>

#include <mutex>

#include "http/burst_tracker.hpp"

namespace plumo::http {

// Connections open on the accept thread and end on the worker threads, hence the lock. The
// timer is touched only under it: its handler reads nothing but the counts.
struct BurstRelief::State : std::enable_shared_from_this<State> {
    explicit State(boost::asio::io_context& io) : timer(io) {}

    void opened() {
        std::lock_guard lock(mutex);
        tracker.opened();
    }

    void closed() {
        std::lock_guard lock(mutex);
        if (!tracker.closed() || trim_pending) return;
        timer.expires_after(SETTLE);
        timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->trim();
        });
        trim_pending = true;
    }

    void trim() {
        {
            std::lock_guard lock(mutex);
            trim_pending = false;
            tracker.restart();
        }
        ::malloc_trim(0);
    }

    std::mutex mutex;
    BurstTracker tracker;
    bool trim_pending = false;
    boost::asio::steady_timer timer;
};

// One connection's place in the count.
class BurstRelief::Hold {
  public:
    explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) { state_->opened(); }
    ~Hold() {
        // Runs where the connection's last handler ends; a trim that cannot be scheduled
        // (no memory for the timer's wait) is only skipped.
        try {
            state_->closed();
        } catch (...) {
        }
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    std::shared_ptr<State> state_;
};

BurstRelief::BurstRelief(boost::asio::io_context& io) : state_(std::make_shared<State>(io)) {}

std::shared_ptr<const void> BurstRelief::hold() {
    return std::make_shared<const Hold>(state_);
}

}  // namespace plumo::http
