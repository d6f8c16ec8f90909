#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace plumo::metrics {

// The process-wide registry that the metrics page exposes. Nothing is ever unregistered.
prometheus::Registry& registry();

// Every family of the process: the process metrics (read from /proc/self now) followed by
// everything registered in registry().
std::vector<prometheus::MetricFamily> gather();

// A family whose label names are fixed when it is created. prometheus-cpp lets each series
// pick its own label names; ours may not, and a wrong number of values is a fatal internal
// error.
template <typename Metric>
class LabeledFamily {
  public:
    LabeledFamily(std::string name, std::string help, std::vector<std::string> label_names);
    LabeledFamily(const LabeledFamily&) = delete;
    LabeledFamily& operator=(const LabeledFamily&) = delete;

    // The series with these label values, in label-name order; created at 0 when new.
    Metric& with(std::initializer_list<std::string_view> values);
    Metric& with(const std::vector<std::string>& values);

    const std::string& name() const { return name_; }
    const std::vector<std::string>& label_names() const { return label_names_; }

  private:
    template <typename Range>
    Metric& lookup(const Range& values);

    std::string name_;
    std::vector<std::string> label_names_;
    prometheus::Family<Metric>* family_;
};

using CounterFamily = LabeledFamily<prometheus::Counter>;
using GaugeFamily = LabeledFamily<prometheus::Gauge>;

extern template class LabeledFamily<prometheus::Counter>;
extern template class LabeledFamily<prometheus::Gauge>;

}  // namespace plumo::metrics
