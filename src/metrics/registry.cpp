#include "metrics/registry.hpp"

#include <algorithm>
#include <cstdint>

#include "panic.hpp"

namespace plumo::metrics {

size_t LabelValuesHash::operator()(LabelValuesView values) const {
    // The values are interned, so their addresses identify them.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const std::string* value : values) {
        hash ^= reinterpret_cast<uintptr_t>(value);
        hash *= 0x100000001b3ULL;
        hash ^= hash >> 29;
    }
    return static_cast<size_t>(hash);
}

bool LabelValuesEqual::operator()(LabelValuesView a, LabelValuesView b) const {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Registry& registry() {
    static Registry instance;
    return instance;
}

FamilyData& Registry::family(std::string name, std::string help, MetricType type,
                             std::vector<std::string> label_names) {
    std::lock_guard lock(mutex_);
    for (const auto& family : families_) {
        if (family->name != name) continue;
        ensure(family->help == help && family->type == type && family->label_names == label_names,
               "metric family " + name + " is registered twice, differently");
        return *family;
    }
    families_.push_back(std::make_unique<FamilyData>(
        FamilyData{std::move(name), std::move(help), type, std::move(label_names), {}, 0}));
    generation_.fetch_add(1, std::memory_order_release);
    return *families_.back();
}

Metric& Registry::series(FamilyData& family, std::span<const std::string_view> values) {
    ensure(values.size() == family.label_names.size(),
           "metric " + family.name + " takes " + std::to_string(family.label_names.size()) +
               " label values, got " + std::to_string(values.size()));
    LabelValues key;
    key.reserve(values.size());
    std::lock_guard lock(mutex_);
    for (std::string_view value : values) {
        auto found = values_.find(value);
        if (found == values_.end()) found = values_.emplace(value).first;
        key.push_back(&*found);
    }
    // Leaves `key` alone when the series exists.
    auto [series, created] = family.series.try_emplace(std::move(key), generation_);
    if (created) {
        for (std::string_view value : values) family.label_value_bytes += value.size();
        generation_.fetch_add(1, std::memory_order_release);
    }
    return series->second;
}

std::optional<double> Registry::find(std::string_view name,
                                     const std::map<std::string, std::string>& labels) const {
    std::lock_guard lock(mutex_);
    for (const auto& family : families_) {
        if (family->name != name || family->label_names.size() != labels.size()) continue;
        LabelValues key;
        for (const auto& label : family->label_names) {
            auto value = labels.find(label);
            if (value == labels.end()) return std::nullopt;
            auto interned = values_.find(value->second);
            if (interned == values_.end()) return std::nullopt;
            key.push_back(&*interned);
        }
        auto series = family->series.find(key);
        if (series == family->series.end()) return std::nullopt;
        return series->second.value();
    }
    return std::nullopt;
}

template <MetricType TYPE>
LabeledFamily<TYPE>::LabeledFamily(std::string name, std::string help,
                                   std::vector<std::string> label_names, Registry& in)
    : registry_(&in),
      family_(&in.family(std::move(name), std::move(help), TYPE, std::move(label_names))) {}

template <MetricType TYPE>
Metric& LabeledFamily<TYPE>::with(std::initializer_list<std::string_view> values) {
    return registry_->series(*family_, std::span(values.begin(), values.size()));
}

template <MetricType TYPE>
Metric& LabeledFamily<TYPE>::with(const std::vector<std::string>& values) {
    std::vector<std::string_view> views(values.begin(), values.end());
    return registry_->series(*family_, views);
}

template class LabeledFamily<MetricType::counter>;
template class LabeledFamily<MetricType::gauge>;

}  // namespace plumo::metrics
