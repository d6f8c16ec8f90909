#include "errors/cause.hpp"

#include <system_error>

#include "util/text.hpp"

namespace plumo::errors {

std::string LibvirtCause::render() const {
    return "libvirt error code: " + std::to_string(code) + ", domain: " + std::to_string(domain) +
           ", message: " + util::quote(message) + ", level: " + std::to_string(level);
}

GeneralCause GeneralCause::plain(std::string message) {
    return {Source::plain, std::move(message)};
}

GeneralCause GeneralCause::os(int error_number) {
    return {Source::os, std::generic_category().message(error_number) + " (os error " +
                            std::to_string(error_number) + ")"};
}

GeneralCause GeneralCause::decode(std::string diagnostic) {
    return {Source::decode, std::move(diagnostic)};
}

GeneralCause GeneralCause::library(std::string diagnostic) {
    return {Source::library, std::move(diagnostic)};
}

std::string GeneralCause::render() const {
    return source == Source::plain ? util::quote(text) : text;
}

}  // namespace plumo::errors
