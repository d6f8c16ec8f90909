#include "metrics/encoder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "util/number.hpp"

namespace plumo::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Label = ClientMetric::Label;

bool valid_name(std::string_view name, bool allow_colon) {
    if (name.empty()) return false;
    auto ok = [&](char c, bool first) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
               (allow_colon && c == ':') || (!first && c >= '0' && c <= '9');
    };
    if (!ok(name[0], true)) return false;
    return std::all_of(name.begin() + 1, name.end(), [&](char c) { return ok(c, false); });
}

// Copies runs without special characters whole: label values almost never need escaping.
void append_escaped(std::string& out, std::string_view text, bool quote_too) {
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\' && c != '\n' && (c != '"' || !quote_too)) continue;
        out.append(text.data() + run, i - run);
        out += c == '\n' ? "\\n" : c == '\\' ? "\\\\" : "\\\"";
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

// Counters and most gauges hold whole numbers below 2^53. Every such integer is exactly
// representable and its neighbours are at most 1 apart, so its shortest round-trip digits laid
// out positionally are the integer itself: print it directly. -0 keeps the general road.
void append_value(std::string& out, double value) {
    constexpr double EXACT = 9007199254740992.0;  // 2^53
    if (std::fabs(value) < EXACT && value == std::trunc(value) &&
        !(value == 0 && std::signbit(value))) {
        char buf[24];
        auto end = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value)).ptr;
        out.append(buf, end);
        return;
    }
    out += util::format_positional(value);
}

// One series with its labels in label-name order; the family's series are sorted through
// these rows instead of copies of the series.
struct Row {
    const ClientMetric* metric;
    const Label* const* labels;
    size_t count;
};

// Series sorted by their label values, compared label by label in label-name order.
bool series_before(const Row& a, const Row& b) {
    size_t n = std::min(a.count, b.count);
    for (size_t i = 0; i < n; ++i) {
        const Label& x = *a.labels[i];
        const Label& y = *b.labels[i];
        if (int c = x.value.compare(y.value); c != 0) return c < 0;
        if (int c = x.name.compare(y.name); c != 0) return c < 0;
    }
    return a.count < b.count;
}

bool name_before(const Label* x, const Label* y) {
    return x->name < y->name;
}

std::optional<std::string> encode_family(const MetricFamily& family, std::string& out) {
    std::string_view type;
    switch (family.type) {
        case MetricType::Counter:
            type = "counter";
            break;
        case MetricType::Gauge:
            type = "gauge";
            break;
        case MetricType::Untyped:
            type = "untyped";
            break;
        default:
            return "metric \"" + family.name + "\" has a type this encoder does not write";
    }
    if (!valid_name(family.name, true)) return "invalid metric name \"" + family.name + "\"";

    std::vector<const Label*> labels;
    size_t label_bytes = 0;
    for (const auto& metric : family.metric) {
        size_t first = labels.size();
        for (const auto& label : metric.label) {
            if (!valid_name(label.name, false) || label.name.starts_with("__")) {
                return "invalid label name \"" + label.name + "\" in metric \"" + family.name +
                       "\"";
            }
            labels.push_back(&label);
            label_bytes += label.name.size() + label.value.size() + 4;
        }
        // Registry series arrive with their labels already in name order.
        auto range_begin = labels.begin() + static_cast<ptrdiff_t>(first);
        if (!std::is_sorted(range_begin, labels.end(), name_before)) {
            std::sort(range_begin, labels.end(), name_before);
        }
    }
    std::vector<Row> rows;
    rows.reserve(family.metric.size());
    size_t offset = 0;
    for (const auto& metric : family.metric) {
        rows.push_back({&metric, labels.data() + offset, metric.label.size()});
        offset += metric.label.size();
    }
    std::stable_sort(rows.begin(), rows.end(), series_before);

    out.reserve(out.size() + 2 * family.name.size() + family.help.size() + type.size() + 32 +
                rows.size() * (family.name.size() + 28) + label_bytes);
    out += "# HELP ";
    out += family.name;
    out += ' ';
    append_escaped(out, family.help, false);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += type;
    out += '\n';
    for (const Row& row : rows) {
        out += family.name;
        if (row.count > 0) {
            out += '{';
            for (size_t i = 0; i < row.count; ++i) {
                if (i > 0) out += ',';
                out += row.labels[i]->name;
                out += "=\"";
                append_escaped(out, row.labels[i]->value, true);
                out += '"';
            }
            out += '}';
        }
        out += ' ';
        const ClientMetric& metric = *row.metric;
        append_value(out, family.type == MetricType::Counter ? metric.counter.value
                          : family.type == MetricType::Gauge ? metric.gauge.value
                                                             : metric.untyped.value);
        out += '\n';
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> encode(const std::vector<MetricFamily>& families, std::string& out) {
    std::vector<const MetricFamily*> sorted;
    sorted.reserve(families.size());
    for (const auto& family : families) {
        if (!family.metric.empty()) sorted.push_back(&family);
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->name < b->name; });
    for (const auto* family : sorted) {
        if (auto error = encode_family(*family, out)) return error;
    }
    return std::nullopt;
}

}  // namespace plumo::metrics
