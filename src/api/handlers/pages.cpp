#include "api/handlers/pages.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "panic.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace plumo::api::handlers {
namespace {

[[noreturn]] void unreadable(const char* path, int error_number) {
    panic(std::string("cannot read page ") + path + ": " + std::strerror(error_number));
}

}  // namespace

std::shared_ptr<const std::string> load_page(const char* path) {
    util::UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) unreadable(path, errno);
    std::string text;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) unreadable(path, errno);
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    if (auto error = util::find_utf8_error(text)) {
        panic(std::string("page ") + path + " is not valid UTF-8: " + util::describe(*error));
    }
    return std::make_shared<const std::string>(std::move(text));
}

http::Response page_response(unsigned status, std::shared_ptr<const std::string> page) {
    return http::Response{status, {}, std::move(page)};
}

}  // namespace plumo::api::handlers
