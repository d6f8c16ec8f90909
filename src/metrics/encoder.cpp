#include "metrics/encoder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "util/number.hpp"

namespace plumo::metrics {
namespace {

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
template <typename Out>
void append_escaped(Out& out, std::string_view text, bool quote_too) {
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\' && c != '\n' && (c != '"' || !quote_too)) continue;
        out += text.substr(run, i - run);
        out += c == '\n' ? "\\n" : c == '\\' ? "\\\\" : "\\\"";
        run = i + 1;
    }
    out += text.substr(run);
}

// Counters and most gauges hold whole numbers below 2^53. Every such integer is exactly
// representable and its neighbours are at most 1 apart, so its shortest round-trip digits laid
// out positionally are the integer itself: print it directly. -0 keeps the general road.
template <typename Out>
void append_value(Out& out, double value) {
    constexpr double EXACT = 9007199254740992.0;  // 2^53
    if (std::fabs(value) < EXACT && value == std::trunc(value) &&
        !(value == 0 && std::signbit(value))) {
        char buf[24];
        auto end = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value)).ptr;
        out += std::string_view(buf, static_cast<size_t>(end - buf));
        return;
    }
    out += util::format_positional(value);
}

using Series = std::pair<const LabelValues, Metric>;

// The family's label indices in label-name order: every series of a family has the same
// label names, so one permutation puts all of them in order.
std::vector<size_t> label_order(const FamilyData& family) {
    std::vector<size_t> order(family.label_names.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return family.label_names[a] < family.label_names[b]; });
    return order;
}

std::optional<std::string> check_names(const FamilyData& family, const std::vector<size_t>& order) {
    if (!valid_name(family.name, true)) return "invalid metric name \"" + family.name + "\"";
    for (size_t k = 0; k < order.size(); ++k) {
        const std::string& label = family.label_names[order[k]];
        bool repeated = k > 0 && label == family.label_names[order[k - 1]];
        if (!valid_name(label, false) || label.starts_with("__") || repeated) {
            return "invalid label name \"" + label + "\" in metric \"" + family.name + "\"";
        }
    }
    return std::nullopt;
}

// About the bytes a family's text takes (escapes and long numbers aside), so that the page is
// allocated once: growing a page of megabytes step by step copies it again at each step.
size_t estimated_size(const FamilyData& family) {
    size_t row = family.name.size() + 28;
    for (const auto& name : family.label_names) row += name.size() + 4;
    return 2 * family.name.size() + family.help.size() + 48 + family.series.size() * row +
           family.label_value_bytes;
}

template <typename Out>
std::optional<std::string> encode_family(const FamilyData& family, Out& out) {
    std::vector<size_t> order = label_order(family);
    if (auto error = check_names(family, order)) return error;
    std::string_view type = family.type == MetricType::counter ? "counter" : "gauge";

    std::vector<const Series*> rows;
    rows.reserve(family.series.size());
    for (const auto& series : family.series) rows.push_back(&series);
    std::sort(rows.begin(), rows.end(), [&](const Series* a, const Series* b) {
        for (size_t i : order) {
            if (int c = a->first[i]->compare(*b->first[i]); c != 0) return c < 0;
        }
        return false;
    });

    out += "# HELP ";
    out += family.name;
    out += ' ';
    append_escaped(out, family.help, false);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += type;
    out += '\n';
    for (const Series* row : rows) {
        out += family.name;
        if (!order.empty()) {
            out += '{';
            for (size_t i : order) {
                if (i != order.front()) out += ',';
                out += family.label_names[i];
                out += "=\"";
                append_escaped(out, *row->first[i], true);
                out += '"';
            }
            out += '}';
        }
        out += ' ';
        append_value(out, row->second.value());
        out += '\n';
    }
    return std::nullopt;
}

template <typename Out>
std::optional<std::string> encode_into(const Registry& registry, Out& out,
                                       std::vector<FamilyStart>* starts) {
    std::optional<std::string> error;
    registry.read([&](const std::vector<std::unique_ptr<FamilyData>>& families) {
        std::vector<const FamilyData*> sorted;
        sorted.reserve(families.size());
        for (const auto& family : families) {
            if (!family->series.empty()) sorted.push_back(family.get());
        }
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto* a, const auto* b) { return a->name < b->name; });
        if constexpr (requires { out.reserve(size_t{}); }) {
            size_t size = out.size();
            for (const auto* family : sorted) size += estimated_size(*family);
            out.reserve(size);
        }
        for (const auto* family : sorted) {
            if (starts) starts->push_back({family->name, out.size()});
            if ((error = encode_family(*family, out))) return;
        }
    });
    return error;
}

}  // namespace

std::optional<std::string> encode(const Registry& registry, std::string& out) {
    return encode_into(registry, out, nullptr);
}

std::optional<std::string> encode(const Registry& registry, util::ChunkedText& out,
                                  std::vector<FamilyStart>& starts) {
    return encode_into(registry, out, &starts);
}

}  // namespace plumo::metrics
