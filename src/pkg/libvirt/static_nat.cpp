#include "pkg/libvirt/static_nat.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "errors/error.hpp"
#include "pkg/libvirt/detail/log_target.hpp"
#include "util/text.hpp"

namespace plumo::pkg::libvirt {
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

errors::Unraised snat_error(std::string_view reason, std::string_view line,
                            const std::string& router) {
    std::string cause = "\"";
    cause += line;
    cause += "\" ";
    cause += reason;
    return {TARGET, errors::kind::GetDomainSnatTraffic{
                        router, errors::GeneralCause::plain(std::move(cause))}};
}

void log_snat_error(std::string_view reason, std::string_view line, const std::string& router) {
    snat_error(reason, line, router).raise();
}

SNatMap read_snat_output(std::string_view output, const std::string& router,
                         errors::Journal& journal) {
    std::vector<std::string_view> lines = util::split_lines(output);
    SNatMap map;
    map.reserve(lines.size());
    for (std::string_view line : lines) {
        if (line.starts_with(NOT_FOUND)) {
            journal.warn(TARGET, "get domain snat traffic: " + util::escape_controls(line));
            continue;
        }
        std::vector<std::string_view> fields = util::split_whitespace(line);
        if (fields.size() != 3) {
            journal.error(snat_error("snat traffic data format error", line, router));
            continue;
        }
        std::optional<double> rx = parse_snat_number(fields[1]);
        if (!rx) {
            journal.error(snat_error("snat rx_bytes parse error", line, router));
            continue;
        }
        std::optional<double> tx = parse_snat_number(fields[2]);
        if (!tx) {
            journal.error(snat_error("snat tx_bytes parse error", line, router));
            continue;
        }
        map.insert_or_assign(std::string(fields[0]), SNatTraffic{*rx, *tx});
    }
    return map;
}

SNatMap read_snat_output(std::string_view output, const std::string& router) {
    errors::Journal journal;
    SNatMap map = read_snat_output(output, router, journal);
    journal.replay();
    return map;
}

std::optional<SNatMap> get_static_nat_traffic(const VirtualRouterVM& router, ssh::SSH& session,
                                              errors::Journal& journal, std::string_view script) {
    std::optional<std::string> output = journal.value_of(session.run_command_deferred(script));
    if (!output) return std::nullopt;
    return read_snat_output(*output, router.name(), journal);
}

namespace {

// One router read from start to end (link-local address, SSH login, the script), logging
// nothing: its table, or nothing when a step failed, and the log records of the reading in
// the order they were made. Readings of different routers may run at once.
struct RouterReading {
    std::optional<SNatMap> table;
    errors::Journal journal;
};

RouterReading read_router(const VirtualRouterVM& router, const HostHelper& helper,
                          const RouterAccess& access) {
    RouterReading reading;
    errors::Journal& journal = reading.journal;
    std::optional<std::string> address =
        journal.value_of(helper.get_link_local_addr_deferred(router.name()));
    if (!address) return reading;
    // The session (and its TCP connection) ends with this call, on the thread that read it.
    std::optional<ssh::SSH> session =
        journal.value_of(ssh::SSH::connect_deferred(std::move(*address), access.ssh));
    if (!session) return reading;
    reading.table = get_static_nat_traffic(router, *session, journal, access.script);
    return reading;
}

}  // namespace

SNatMap collect_snat_traffic(const std::vector<VirtualRouterVM>& routers, const HostHelper& helper,
                             const RouterAccess& access, WorkPool& workers, size_t* unread) {
    InOrder<RouterReading> readings = workers.map<RouterReading>(
        routers.size(), [&](size_t i) { return read_router(routers[i], helper, access); });
    SNatMap merged;
    if (unread) *unread = 0;
    for (size_t i = 0; i < routers.size(); ++i) {
        RouterReading reading = readings.take(i);
        reading.journal.replay();
        if (!reading.table) {
            if (unread) ++*unread;
            continue;
        }
        for (auto& [key, traffic] : *reading.table) merged.insert_or_assign(key, traffic);
    }
    return merged;
}

}  // namespace plumo::pkg::libvirt
