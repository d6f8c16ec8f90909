#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "http/message.hpp"

namespace plumo::testing {

// The transport's side of one request as the tests play it: it may let the service answer
// later (or not), and waits for that answer.
class AwaitingDeferral final : public http::Deferral {
  public:
    explicit AwaitingDeferral(bool allowed = true) : allowed_(allowed) {}

    bool allowed() const override { return allowed_; }
    std::shared_ptr<http::Later> defer() override {
        later_ = std::make_shared<http::Later>([promise = promise_](http::Response response) {
            promise->set_value(std::move(response));
        });
        return later_;
    }

    // The Later handed out, if any.
    const std::shared_ptr<http::Later>& later() const { return later_; }

    // The response `given` stands for: itself when answered at once, else the one that
    // comes later (a test failure and 0 when none comes within 10 s).
    http::Response response(http::Answer given) {
        if (given.kind == http::Answer::Kind::now) return std::move(given.response);
        EXPECT_EQ(given.kind, http::Answer::Kind::later);
        std::future<http::Response> answered = promise_->get_future();
        if (!later_ || answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer came";
            return http::Response{0, {}, {}};
        }
        return answered.get();
    }

  private:
    bool allowed_;
    std::shared_ptr<std::promise<http::Response>> promise_ =
        std::make_shared<std::promise<http::Response>>();
    std::shared_ptr<http::Later> later_;
};

// One request through a connection's service, answered at once or later.
inline http::Response answer_of(const http::Service& service, http::Request request) {
    AwaitingDeferral deferral;
    return deferral.response(service(std::move(request), deferral));
}

}  // namespace plumo::testing
