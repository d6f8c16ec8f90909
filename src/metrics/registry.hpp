#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace plumo::metrics {

enum class MetricType { counter, gauge };

// The value of one series. Atomic, so that a pass may store while a scrape reads. Every write
// advances the generation of the registry that holds the series, after the value is stored: a
// page encoded from a generation read before encoding began is stale once it has moved.
class Metric {
  public:
    explicit Metric(std::atomic<uint64_t>& generation) : generation_(&generation) {}
    Metric(const Metric&) = delete;
    Metric& operator=(const Metric&) = delete;

    void set(double value) {
        value_.store(value, std::memory_order_relaxed);
        generation_->fetch_add(1, std::memory_order_release);
    }
    void increment(double by = 1) {
        value_.fetch_add(by, std::memory_order_relaxed);
        generation_->fetch_add(1, std::memory_order_release);
    }
    double value() const { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<double> value_{0};
    std::atomic<uint64_t>* generation_;
};

// A series' label values in the family's label-name order, as pointers into the registry's
// one copy of each distinct value: a host name or a VM name shared by dozens of series is
// stored once.
using LabelValues = std::vector<const std::string*>;
using LabelValuesView = std::span<const std::string* const>;

struct LabelValuesHash {
    size_t operator()(LabelValuesView values) const;
};

struct LabelValuesEqual {
    bool operator()(LabelValuesView a, LabelValuesView b) const;
};

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// A family as the registry keeps it. A Metric never moves once its series exists, so a
// reference handed out stays valid until that series is removed.
struct FamilyData {
    std::string name;
    std::string help;
    MetricType type;
    std::vector<std::string> label_names;
    std::unordered_map<LabelValues, Metric, LabelValuesHash, LabelValuesEqual> series;
    size_t label_value_bytes = 0;  // of all series together, for sizing the page
};

class Registry {
  public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The family registered under `name`, created when new. Registering the same name again
    // with a different help, type or label names is a fatal internal error.
    FamilyData& family(std::string name, std::string help, MetricType type,
                       std::vector<std::string> label_names);

    // The series with these label values, created at 0 when new. A wrong number of values is
    // a fatal internal error.
    Metric& series(FamilyData& family, std::span<const std::string_view> values);

    // Removes the series of `family` whose value of the label `label` (an index into its label
    // names) is one of `values`, and lets go of every label value no series uses any more;
    // returns how many series went. Only for the family's one writer: a reference to a removed
    // series must not be used again.
    size_t remove(FamilyData& family, size_t label, std::span<const std::string> values);

    // The value of the series of family `name` whose labels are exactly `labels` (name to
    // value); nothing when there is no such series.
    std::optional<double> find(std::string_view name,
                               const std::map<std::string, std::string>& labels) const;

    // How many distinct label values the registry keeps for its series.
    size_t label_value_count() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

    // Advanced by every write: a value set or incremented, a series added or removed, a new
    // family. Read it before reading the registry: whatever is written after it was read moves
    // it again.
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    // Hands every family to `reader` while no series can be added or removed. Values may still
    // change.
    template <typename Reader>
    void read(Reader&& reader) const {
        std::lock_guard lock(mutex_);
        reader(static_cast<const std::vector<std::unique_ptr<FamilyData>>&>(families_));
    }

  private:
    mutable std::mutex mutex_;
    std::atomic<uint64_t> generation_{0};
    // Each distinct label value once, with the number of label slots of series that hold it:
    // the value goes with the last series that uses it.
    std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> values_;
    std::vector<std::unique_ptr<FamilyData>> families_;
};

// The process-wide registry that the metrics page exposes. Families are never unregistered.
Registry& registry();

// A family whose label names are fixed when it is created.
template <MetricType TYPE>
class LabeledFamily {
  public:
    LabeledFamily(std::string name, std::string help, std::vector<std::string> label_names,
                  Registry& in = registry());
    LabeledFamily(const LabeledFamily&) = delete;
    LabeledFamily& operator=(const LabeledFamily&) = delete;

    // The series with these label values, in label-name order; created at 0 when new.
    Metric& with(std::initializer_list<std::string_view> values);
    Metric& with(const std::vector<std::string>& values);

    // Removes the series whose label `label` holds one of `values` (Registry::remove); a label
    // the family does not have is a fatal internal error.
    size_t remove(std::string_view label, std::span<const std::string> values);

    const std::string& name() const { return family_->name; }
    const std::vector<std::string>& label_names() const { return family_->label_names; }

  private:
    Registry* registry_;
    FamilyData* family_;
};

using CounterFamily = LabeledFamily<MetricType::counter>;
using GaugeFamily = LabeledFamily<MetricType::gauge>;

extern template class LabeledFamily<MetricType::counter>;
extern template class LabeledFamily<MetricType::gauge>;

}  // namespace plumo::metrics
