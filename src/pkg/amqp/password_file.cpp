#include "pkg/amqp/password_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace plumo::pkg::amqp {
namespace {

// Far beyond any password; a larger file is not one.
constexpr size_t MAX_BYTES = 64 * 1024;

UnreadablePassword cannot_read(const std::string& path, const std::string& why) {
    return {"cannot read the password file " + util::quote(path) + ": " + why};
}

}  // namespace

errors::Result<std::string, UnreadablePassword> read_password_file(const std::string& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return cannot_read(path, std::strerror(errno));
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return cannot_read(path, std::strerror(errno));
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > MAX_BYTES) return cannot_read(path, "larger than 64 KiB");
    }
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

}  // namespace plumo::pkg::amqp
