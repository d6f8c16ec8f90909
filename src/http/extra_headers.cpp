#include "http/extra_headers.hpp"

namespace plumo::http {
namespace {

// Hands the service's Later on with the headers to add when it answers.
class AmendingDeferral final : public Deferral {
  public:
    AmendingDeferral(Deferral& inner, const std::shared_ptr<const Headers>& headers)
        : inner_(inner), headers_(headers) {}

    bool allowed() const override { return inner_.allowed(); }
    std::shared_ptr<Later> defer() override {
        std::shared_ptr<Later> later = inner_.defer();
        later->amend_with([headers = headers_](Response& response) {
            response.headers.insert(response.headers.end(), headers->begin(), headers->end());
        });
        return later;
    }

  private:
    Deferral& inner_;
    const std::shared_ptr<const Headers>& headers_;
};

}  // namespace

Service with_extra_headers(Service service, std::shared_ptr<const Headers> headers) {
    return [service = std::move(service), headers = std::move(headers)](
               Request request, Deferral& deferral) -> Answer {
        AmendingDeferral amending(deferral, headers);
        Answer given = service(std::move(request), amending);
        if (given.kind == Answer::Kind::now) {
            given.response.headers.insert(given.response.headers.end(), headers->begin(),
                                          headers->end());
        }
        return given;
    };
}

}  // namespace plumo::http
