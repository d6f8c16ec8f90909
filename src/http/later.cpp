#include "http/later.hpp"

#include "http/message.hpp"

namespace plumo::http {

void Later::answer(Response response) {
    if (cancelled()) return;
    if (amend_) amend_(response);
    deliver_(std::move(response));
}

}  // namespace plumo::http
