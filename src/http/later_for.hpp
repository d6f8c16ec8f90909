#pragma once

#include <boost/asio/post.hpp>

#include <memory>
#include <utility>

#include "http/later.hpp"
#include "http/message.hpp"

namespace plumo::http {

// A Later whose answer runs `on_answer(owner, response)` on `owner->executor()`, while the
// owner (a session) lives; it keeps neither the owner nor the owner's executor alive, so that
// a Later kept by work that outlives the connection, or its event loop, holds nothing of them.
template <typename Owner, typename OnAnswer>
std::shared_ptr<Later> later_for(const std::shared_ptr<Owner>& owner, OnAnswer on_answer) {
    return std::make_shared<Later>(
        [weak = std::weak_ptr<Owner>(owner), on_answer = std::move(on_answer)](Response response) {
            std::shared_ptr<Owner> self = weak.lock();
            if (!self) return;
            auto executor = self->executor();
            boost::asio::post(executor, [self = std::move(self), on_answer,
                                         response = std::move(response)]() mutable {
                on_answer(*self, std::move(response));
            });
        });
}

}  // namespace plumo::http
