#include "http/message.hpp"

#include "panic.hpp"

namespace plumo::http {

Answer answer(const Service& service, Request request, Deferral& deferral) {
    Answer given = Response{};
    panic_on_escape("the request handler", [&] { given = service(std::move(request), deferral); });
    return given;
}

}  // namespace plumo::http
