#include "metrics/encoder.hpp"

#include <algorithm>

#include "util/number.hpp"

namespace plumo::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

bool valid_name(std::string_view name, bool allow_colon) {
    if (name.empty()) return false;
    auto ok = [&](char c, bool first) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
               (allow_colon && c == ':') || (!first && c >= '0' && c <= '9');
    };
    if (!ok(name[0], true)) return false;
    return std::all_of(name.begin() + 1, name.end(), [&](char c) { return ok(c, false); });
}

void append_escaped(std::string& out, std::string_view text, bool quote_too) {
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (quote_too && c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

// Series sorted by their label values, compared label by label in label-name order.
bool series_before(const ClientMetric& a, const ClientMetric& b) {
    size_t n = std::min(a.label.size(), b.label.size());
    for (size_t i = 0; i < n; ++i) {
        if (a.label[i].value != b.label[i].value) return a.label[i].value < b.label[i].value;
        if (a.label[i].name != b.label[i].name) return a.label[i].name < b.label[i].name;
    }
    return a.label.size() < b.label.size();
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

    std::vector<ClientMetric> series = family.metric;
    for (auto& metric : series) {
        for (const auto& label : metric.label) {
            if (!valid_name(label.name, false) || label.name.starts_with("__")) {
                return "invalid label name \"" + label.name + "\" in metric \"" + family.name +
                       "\"";
            }
        }
        std::sort(metric.label.begin(), metric.label.end(),
                  [](const auto& x, const auto& y) { return x.name < y.name; });
    }
    std::stable_sort(series.begin(), series.end(), series_before);

    out += "# HELP ";
    out += family.name;
    out += ' ';
    append_escaped(out, family.help, false);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += type;
    out += '\n';
    for (const auto& metric : series) {
        out += family.name;
        if (!metric.label.empty()) {
            out += '{';
            for (size_t i = 0; i < metric.label.size(); ++i) {
                if (i > 0) out += ',';
                out += metric.label[i].name;
                out += "=\"";
                append_escaped(out, metric.label[i].value, true);
                out += '"';
            }
            out += '}';
        }
        out += ' ';
        double value = family.type == MetricType::Counter ? metric.counter.value
                       : family.type == MetricType::Gauge ? metric.gauge.value
                                                          : metric.untyped.value;
        out += util::format_positional(value);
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
