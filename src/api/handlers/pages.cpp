#include "api/handlers/pages.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "panic.hpp"
#include "util/utf8.hpp"

namespace plumo::api::handlers {
namespace {

class File {
  public:
    explicit File(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

[[noreturn]] void unreadable(const char* path, int error_number) {
    panic(std::string("cannot read page ") + path + ": " + std::strerror(error_number));
}

}  // namespace

std::shared_ptr<const std::string> load_page(const char* path) {
    File file(path);
    if (file.fd() < 0) unreadable(path, errno);
    std::string text;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(file.fd(), chunk, sizeof chunk);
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
