#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "metrics/registry.hpp"

namespace plumo::metrics {

// What a family is, written once in a table: its name, help text and label names.
struct FamilyDef {
    std::string_view name;
    std::string_view help;
    std::span<const std::string_view> labels;
};

// The families of a table of definitions, each created and registered in the process-wide
// registry the first time it is asked for (so a family shows on the metrics page only once
// something has used it), and kept for the life of the process.
template <MetricType TYPE, size_t N>
class LazyFamilies {
  public:
    explicit LazyFamilies(const std::array<FamilyDef, N>& defs) : defs_(defs) {}
    LazyFamilies(const LazyFamilies&) = delete;
    LazyFamilies& operator=(const LazyFamilies&) = delete;

    LabeledFamily<TYPE>& operator[](size_t i) {
        std::call_once(created_[i], [&] {
            const FamilyDef& def = defs_[i];
            families_[i].emplace(std::string(def.name), std::string(def.help),
                                 std::vector<std::string>(def.labels.begin(), def.labels.end()));
            registered_[i].store(true, std::memory_order_release);
        });
        return *families_[i];
    }

    // The family when something has asked for it already, else null: what exists can be
    // visited without registering anything.
    LabeledFamily<TYPE>* if_registered(size_t i) {
        return registered_[i].load(std::memory_order_acquire) ? &*families_[i] : nullptr;
    }

  private:
    std::array<FamilyDef, N> defs_;
    std::array<std::once_flag, N> created_;
    std::array<std::atomic<bool>, N> registered_{};
    std::array<std::optional<LabeledFamily<TYPE>>, N> families_;
};

}  // namespace plumo::metrics
