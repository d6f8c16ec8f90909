#include "metrics/registry.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>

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
        if (found == values_.end()) found = values_.emplace(value, 0).first;
        key.push_back(&found->first);
    }
    // Leaves `key` alone when the series exists. A value interned just now is in no series
    // yet, so the series it is asked for is always a new one.
    auto [series, created] = family.series.try_emplace(std::move(key), generation_);
    if (created) {
        for (const std::string* value : series->first) {
            ++values_.find(*value)->second;
            family.label_value_bytes += value->size();
        }
        generation_.fetch_add(1, std::memory_order_release);
    }
    return series->second;
}

size_t Registry::remove(FamilyData& family, size_t label, std::span<const std::string> values) {
    ensure(label < family.label_names.size(),
           "metric " + family.name + " has no label number " + std::to_string(label));
    std::lock_guard lock(mutex_);
    // A value the registry does not hold is in no series.
    std::vector<const std::string*> doomed;
    for (const std::string& value : values) {
        if (auto found = values_.find(value); found != values_.end()) {
            doomed.push_back(&found->first);
        }
    }
    if (doomed.empty()) return 0;
    // Compared by address: the values are interned.
    const std::less<const std::string*> before;
    std::sort(doomed.begin(), doomed.end(), before);
    using Node = decltype(family.series)::node_type;
    std::vector<Node> gone;
    for (auto it = family.series.begin(); it != family.series.end();) {
        const bool matches =
            std::binary_search(doomed.begin(), doomed.end(), it->first[label], before);
        if (matches) {
            gone.push_back(family.series.extract(it++));
        } else {
            ++it;
        }
    }
    // Values are let go only once no series refers to them any more.
    for (const Node& node : gone) {
        for (const std::string* value : node.key()) {
            family.label_value_bytes -= value->size();
            auto interned = values_.find(*value);
            if (--interned->second == 0) values_.erase(interned);
        }
    }
    if (!gone.empty()) generation_.fetch_add(1, std::memory_order_release);
    return gone.size();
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
            key.push_back(&interned->first);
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

template <MetricType TYPE>
size_t LabeledFamily<TYPE>::remove(std::string_view label, std::span<const std::string> values) {
    const auto& names = family_->label_names;
    const size_t index =
        static_cast<size_t>(std::find(names.begin(), names.end(), label) - names.begin());
    ensure(index < names.size(), "metric " + family_->name + " has no label " + std::string(label));
    return registry_->remove(*family_, index, values);
}

template class LabeledFamily<MetricType::counter>;
template class LabeledFamily<MetricType::gauge>;

}  // namespace plumo::metrics
