#include "http/tls/alpn.hpp"

namespace plumo::http::tls {
namespace {

// The first name in `offered` that equals `wanted`.
std::optional<std::span<const unsigned char>> find_offered(std::span<const unsigned char> offered,
                                                           std::string_view wanted) noexcept {
    size_t at = 0;
    while (at < offered.size()) {
        size_t length = offered[at];
        if (length == 0 || at + 1 + length > offered.size()) return std::nullopt;
        std::span<const unsigned char> name = offered.subspan(at + 1, length);
        if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) == wanted) {
            return name;
        }
        at += 1 + length;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::span<const unsigned char>> choose_alpn(std::span<const unsigned char> offered,
                                                          bool http2) noexcept {
    if (http2) {
        if (auto h2 = find_offered(offered, "h2")) return h2;
    }
    return find_offered(offered, "http/1.1");
}

}  // namespace plumo::http::tls
