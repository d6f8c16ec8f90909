#include "api/auth/credential_check.hpp"

#include <utility>
#include <variant>

#include "api/auth/refusals.hpp"
#include "api/handlers/refusal_counters.hpp"

namespace plumo::api::auth {
namespace {

// One request's check on the pool, then its answer.
class CredentialJob final : public CheckPool::Job {
  public:
    CredentialJob(std::shared_ptr<const BasicAuth> auth, BasicAuth::Unchecked credentials,
                  http::Request request, Route route, std::shared_ptr<http::Later> later)
        : auth_(std::move(auth)),
          credentials_(std::move(credentials)),
          request_(std::move(request)),
          route_(std::move(route)),
          later_(std::move(later)) {}

    bool cancelled() const override { return later_->cancelled(); }
    void run() override {
        later_->answer(auth_->check(credentials_) ? route_(std::move(request_)) : unauthorized());
    }

  private:
    std::shared_ptr<const BasicAuth> auth_;
    BasicAuth::Unchecked credentials_;
    http::Request request_;
    Route route_;
    std::shared_ptr<http::Later> later_;
};

}  // namespace

http::Answer admit(std::shared_ptr<const BasicAuth> auth, CheckPool& pool, http::Request request,
                   http::Deferral& deferral, const Route& route) {
    std::variant<bool, BasicAuth::Unchecked> judged = auth->judge(request.authorization);
    if (const bool* settled = std::get_if<bool>(&judged)) {
        return *settled ? route(std::move(request)) : unauthorized();
    }
    if (!deferral.allowed()) {
        handlers::count_refusal(handlers::Refusal::basic_auth_shed);
        return http::Answer::busy();
    }
    std::shared_ptr<http::Later> later = deferral.defer();
    auto job = std::make_unique<CredentialJob>(std::move(auth),
                                               std::move(std::get<BasicAuth::Unchecked>(judged)),
                                               std::move(request), route, later);
    if (!pool.try_submit(std::move(job))) return checks_overloaded();
    return http::Answer::later();
}

}  // namespace plumo::api::auth
