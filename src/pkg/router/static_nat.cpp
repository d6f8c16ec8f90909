#include "pkg/router/static_nat.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "log_target.hpp"
#include "util/text.hpp"

namespace plumo::pkg::router {
namespace {

// A router that cannot resolve one of its addresses says so in its output; that is news,
// not a failure.
constexpr std::string_view NOT_FOUND = "not found addr";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

size_t skip_digits(std::string_view text, size_t i) {
    while (i < text.size() && is_digit(text[i])) ++i;
    return i;
}

// digits [. digits] | . digits, then [(e|E) [sign] digits], and nothing after.
bool is_decimal(std::string_view text) {
    size_t i = skip_digits(text, 0);
    size_t digits = i;
    if (i < text.size() && text[i] == '.') {
        size_t after_point = i + 1;
        i = skip_digits(text, after_point);
        digits += i - after_point;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exponent_start = i;
        i = skip_digits(text, i);
        if (i == exponent_start) return false;
    }
    return i == text.size();
}

// `magnitude` has passed is_decimal. from_chars leaves the value alone when it is out of
// range; the decimal exponent then tells an overflow from an underflow.
double decimal_value(std::string_view magnitude) {
    double value = 0;
    auto [end, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), value,
                                     std::chars_format::general);
    if (ec != std::errc::result_out_of_range) return value;
    // Position of the leading significant digit relative to the point, plus the exponent.
    long long scale = 0;
    size_t exponent_at = magnitude.find_first_of("eE");
    std::string_view digits = magnitude.substr(0, exponent_at);
    if (exponent_at != magnitude.npos) {
        std::string_view exponent = magnitude.substr(exponent_at + 1);
        bool negative = !exponent.empty() && exponent[0] == '-';
        if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) {
            exponent.remove_prefix(1);
        }
        for (char c : exponent) {
            scale = std::min<long long>(scale * 10 + (c - '0'), 1'000'000'000);
        }
        if (negative) scale = -scale;
    }
    size_t point = digits.find('.');
    size_t first = digits.find_first_of("123456789");
    if (point == digits.npos) point = digits.size();
    scale += first < point ? static_cast<long long>(point - first)
                           : -static_cast<long long>(first - point) + 1;
    return scale > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

std::optional<double> parse_snat_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    double value;
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
        value = std::numeric_limits<double>::infinity();
    } else if (equals_ignoring_case(text, "nan")) {
        value = std::numeric_limits<double>::quiet_NaN();
    } else if (is_decimal(text)) {
        value = decimal_value(text);
    } else {
        return std::nullopt;
    }
    return negative ? -value : value;
}

errors::Error snat_error(std::string_view reason, std::string_view line,
                         const std::string& router) {
    std::string cause = "\"";
    cause += line;
    cause += "\" ";
    cause += reason;
    return errors::kind::GetDomainSnatTraffic{router,
                                              errors::GeneralCause::plain(std::move(cause))};
}

SnatReading read_snat_output(std::string_view output, const std::string& router) {
    std::vector<std::string_view> lines = util::split_lines(output);
    SnatReading reading;
    reading.table.reserve(lines.size());
    auto skip = [&](std::string_view reason, std::string_view line) {
        reading.findings.emplace_back(snat_error(reason, line, router));
    };
    for (std::string_view line : lines) {
        if (line.starts_with(NOT_FOUND)) {
            reading.findings.emplace_back(
                errors::Warning{logging::Target::libvirt,
                                "get domain snat traffic: " + util::escape_controls(line)});
            continue;
        }
        std::vector<std::string_view> fields = util::split_whitespace(line);
        if (fields.size() != 3) {
            skip("snat traffic data format error", line);
            continue;
        }
        std::optional<double> rx = parse_snat_number(fields[1]);
        if (!rx) {
            skip("snat rx_bytes parse error", line);
            continue;
        }
        std::optional<double> tx = parse_snat_number(fields[2]);
        if (!tx) {
            skip("snat tx_bytes parse error", line);
            continue;
        }
        reading.table.insert_or_assign(std::string(fields[0]), SNatTraffic{*rx, *tx});
    }
    return reading;
}

errors::Result<SnatReading> get_static_nat_traffic(const libvirt::VirtualRouterVM& router,
                                                   ssh::SSH& session, std::string_view script) {
    errors::Result<std::string> output = session.run_command(script);
    if (!output) return std::move(output).take_error();
    return read_snat_output(*output, router.name());
}

errors::Result<SnatReading> read_router(const libvirt::VirtualRouterVM& router,
                                        const helper::HostHelper& helper,
                                        const RouterAccess& access) {
    errors::Result<std::string> address = router.get_link_local_addr(helper);
    if (!address) return std::move(address).take_error();
    return read_router_at(router, std::move(*address), access);
}

errors::Result<SnatReading> read_router_at(const libvirt::VirtualRouterVM& router,
                                           std::string address, const RouterAccess& access) {
    errors::Result<ssh::SSH> session = ssh::SSH::connect(std::move(address), access.ssh);
    if (!session) return std::move(session).take_error();
    return get_static_nat_traffic(router, *session, access.script);
}

}  // namespace plumo::pkg::router
