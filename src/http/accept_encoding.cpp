#include "http/accept_encoding.hpp"

#include <algorithm>
#include <optional>

#include "util/text.hpp"

namespace plumo::http {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// A qvalue in thousandths: "0" or "1", optionally followed by "." and up to three digits
// (only zeros after "1."); none when malformed.
std::optional<int> parse_qvalue(std::string_view text) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
    int whole = text[0] - '0';
    if (text.size() == 1) return whole * 1000;
    if (text[1] != '.' || text.size() > 5) return std::nullopt;
    int fraction = 0;
    for (size_t i = 2; i < 5; ++i) {
        int digit = 0;
        if (i < text.size()) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            digit = text[i] - '0';
        }
        fraction = fraction * 10 + digit;
    }
    if (whole == 1 && fraction != 0) return std::nullopt;
    return whole * 1000 + fraction;
}

// The weight of one element's parameters ("; q=0.5; x=y"): 1000 without a q, none when its q
// is malformed.
std::optional<int> weight_of(std::string_view parameters) {
    int weight = 1000;
    while (!parameters.empty()) {
        size_t next = parameters.find(';');
        std::string_view parameter = trim(parameters.substr(0, next));
        parameters =
            next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
        size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        if (!util::equals_ignoring_ascii_case(trim(parameter.substr(0, equals)), "q")) continue;
        std::optional<int> q = parse_qvalue(trim(parameter.substr(equals + 1)));
        if (!q) return std::nullopt;
        weight = *q;
    }
    return weight;
}

}  // namespace

bool admits_gzip(std::string_view accept_encoding) {
    std::optional<int> gzip, identity, any;
    while (!accept_encoding.empty()) {
        size_t next = accept_encoding.find(',');
        std::string_view element = accept_encoding.substr(0, next);
        accept_encoding =
            next == std::string_view::npos ? std::string_view() : accept_encoding.substr(next + 1);
        size_t semicolon = element.find(';');
        std::string_view coding = trim(element.substr(0, semicolon));
        if (coding.empty()) continue;
        std::optional<int> weight =
            weight_of(semicolon == std::string_view::npos ? std::string_view()
                                                          : element.substr(semicolon + 1));
        if (!weight) continue;
        auto note = [&](std::optional<int>& slot) { slot = std::max(slot.value_or(0), *weight); };
        if (util::equals_ignoring_ascii_case(coding, "gzip") ||
            util::equals_ignoring_ascii_case(coding, "x-gzip")) {
            note(gzip);
        } else if (util::equals_ignoring_ascii_case(coding, "identity")) {
            note(identity);
        } else if (coding == "*") {
            note(any);
        }
    }
    int gzip_weight = gzip.value_or(any.value_or(0));
    std::optional<int> identity_weight = identity ? identity : any;
    return gzip_weight > 0 && (!identity_weight || gzip_weight >= *identity_weight);
}

}  // namespace plumo::http
