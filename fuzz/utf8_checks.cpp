#include "utf8_checks.hpp"

#include <string_view>

#include "check.hpp"
#include "util/utf8.hpp"

namespace plumo::fuzz {

std::string checked_text(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<util::Utf8Error> error = util::find_utf8_error(bytes);
    std::string decoded = util::decode_utf8_lossy(bytes);
    check(util::is_valid_utf8(decoded), "the lossy decoding is valid UTF-8");
    if (!error) {
        check(decoded == bytes, "valid input decodes to itself");
        return decoded;
    }
    check(error->valid_up_to < bytes.size(), "the error lies inside the input");
    check(util::is_valid_utf8(bytes.substr(0, error->valid_up_to)), "the prefix is valid");
    if (error->error_len) {
        check(*error->error_len >= 1 && *error->error_len <= 3, "an invalid sequence is 1 to 3");
        check(error->valid_up_to + *error->error_len <= bytes.size(), "it lies in the input");
    }
    check(decoded.starts_with(bytes.substr(0, error->valid_up_to)), "the prefix is kept");
    check(decoded.find("\xEF\xBF\xBD", error->valid_up_to) == error->valid_up_to,
          "the replacement stands where the error was");
    check(!util::describe(*error).empty(), "an error has a description");
    // Each replaced sequence is at least one byte and becomes three.
    check(decoded.size() <= 3 * bytes.size(), "the decoding is bounded");
    return decoded;
}

}  // namespace plumo::fuzz
