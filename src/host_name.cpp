#include "host_name.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "panic.hpp"
#include "util/utf8.hpp"

namespace plumo {
namespace {

std::string read_hostname() {
    long max = ::sysconf(_SC_HOST_NAME_MAX);
    if (max <= 0) max = 255;
    std::vector<char> buffer(static_cast<size_t>(max), '\0');
    if (::gethostname(buffer.data(), buffer.size()) != 0) {
        panic(std::string("gethostname failed: ") + std::strerror(errno));
    }
    size_t len = 0;
    while (len < buffer.size() && buffer[len] != '\0') ++len;
    std::string name(buffer.data(), len);
    ensure(util::is_valid_utf8(name), "host name is not valid UTF-8");
    return name;
}

}  // namespace

const std::string& host_name() {
    static const std::string name = read_hostname();
    return name;
}

}  // namespace plumo
