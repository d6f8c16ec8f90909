#include "metrics/registry.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <exception>

#include "metrics/process_metrics.hpp"
#include "panic.hpp"

namespace plumo::metrics {

prometheus::Registry& registry() {
    static prometheus::Registry instance;
    return instance;
}

std::vector<prometheus::MetricFamily> gather() {
    std::vector<prometheus::MetricFamily> families = collect_process_metrics();
    std::vector<prometheus::MetricFamily> registered = registry().Collect();
    families.insert(families.end(), std::make_move_iterator(registered.begin()),
                    std::make_move_iterator(registered.end()));
    return families;
}

namespace {

template <typename Metric>
prometheus::Family<Metric>& build(const std::string& name, const std::string& help) {
    try {
        if constexpr (std::is_same_v<Metric, prometheus::Counter>) {
            return prometheus::BuildCounter().Name(name).Help(help).Register(registry());
        } else {
            return prometheus::BuildGauge().Name(name).Help(help).Register(registry());
        }
    } catch (const std::exception& e) {
        panic("metric family " + name + " cannot be registered: " + e.what());
    }
}

}  // namespace

template <typename Metric>
LabeledFamily<Metric>::LabeledFamily(std::string name, std::string help,
                                     std::vector<std::string> label_names)
    : name_(std::move(name)),
      label_names_(std::move(label_names)),
      family_(&build<Metric>(name_, help)) {}

template <typename Metric>
template <typename Range>
Metric& LabeledFamily<Metric>::lookup(const Range& values) {
    ensure(values.size() == label_names_.size(),
           "metric " + name_ + " takes " + std::to_string(label_names_.size()) +
               " label values, got " + std::to_string(values.size()));
    prometheus::Labels labels;
    size_t i = 0;
    for (const auto& value : values) labels.emplace(label_names_[i++], std::string(value));
    try {
        return family_->Add(labels);
    } catch (const std::exception& e) {
        panic("metric " + name_ + " series cannot be added: " + e.what());
    }
}

template <typename Metric>
Metric& LabeledFamily<Metric>::with(std::initializer_list<std::string_view> values) {
    return lookup(values);
}

template <typename Metric>
Metric& LabeledFamily<Metric>::with(const std::vector<std::string>& values) {
    return lookup(values);
}

template class LabeledFamily<prometheus::Counter>;
template class LabeledFamily<prometheus::Gauge>;

}  // namespace plumo::metrics
