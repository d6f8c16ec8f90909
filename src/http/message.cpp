#include "http/message.hpp"

#include "panic.hpp"

namespace plumo::http {

Response answer(const Service& service, Request request) {
    Response response;
    panic_on_escape("the request handler", [&] { response = service(std::move(request)); });
    return response;
}

}  // namespace plumo::http
