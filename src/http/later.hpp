#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace plumo::http {

struct Response;

// An answer that the service gives after its call has returned, from a thread of its own (a
// credential check, say). The transport keeps one for each request waiting for its answer and
// cancels it when nobody waits any more: the request was reset or its connection closed.
class Later {
  public:
    // `deliver` hands a response to the connection; it may run on any thread.
    explicit Later(std::function<void(Response)> deliver) : deliver_(std::move(deliver)) {}
    Later(const Later&) = delete;
    Later& operator=(const Later&) = delete;

    // True once nobody waits for the answer: work not started for it need not be done.
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Hands over the answer, once, from any thread. It reaches the connection on the
    // connection's own executor, never before the service call that deferred it has returned,
    // and is dropped if the request was cancelled meanwhile.
    void answer(Response response);

    // The transport's side: the request is gone.
    void cancel() { cancelled_.store(true, std::memory_order_release); }

    // What is done to the response before it is handed over (headers every answer carries);
    // set before the handle is given to the work that answers.
    void amend_with(std::function<void(Response&)> amend) { amend_ = std::move(amend); }

  private:
    std::atomic<bool> cancelled_{false};
    std::function<void(Response)> deliver_;
    std::function<void(Response&)> amend_;
};

// What the transport offers the service for one request: to answer it later.
class Deferral {
  public:
    // False while the connection already has as many requests waiting as it may hold: the
    // service must then answer at once or say it is busy.
    virtual bool allowed() const = 0;
    // The handle to answer through; the service then returns Answer::later(). Only when
    // allowed().
    virtual std::shared_ptr<Later> defer() = 0;

  protected:
    ~Deferral() = default;
};

}  // namespace plumo::http
