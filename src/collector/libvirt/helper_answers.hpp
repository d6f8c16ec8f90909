#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/libvirt/hypervisor.hpp"

namespace plumo::collector::libvirt {

using AnswerClock = std::chrono::steady_clock;

// What libvirt showed of a VM when the helper answered about it: the domain (UUID and id) and
// its interface devices as a statistics answer names them. While libvirt shows the same, the
// helper's answer still describes the VM: a NIC added or removed, a restart (new id) or another
// domain under the same name (new UUID) shows as a different sighting.
struct Sighting {
    pkg::libvirt::DomainIdentity identity;
    std::vector<std::string> devices;

    bool operator==(const Sighting&) const = default;
};

// Until when an answer given at `asked` is used: `refresh` seconds at most (option seconds;
// beyond ten years taken as ten years). Each VM has its moments one period apart, at an offset
// taken from its UUID, and its answer lasts until the next of them. So an answer refreshed as
// it ran out lasts a whole period (less the wait for the pass), while a first one lasts
// anything up to a period; and a host whose VMs were all asked at once (at start-up) has them
// refreshed a few at every pass from then on, not all together once a period.
AnswerClock::time_point answer_deadline(const pkg::libvirt::DomainIdentity& identity,
                                        AnswerClock::time_point asked, uint64_t refresh);

// The last successful helper answer about each VM (by name), with the sighting it was given
// for. Used by one thread, the collection pass's.
template <typename Answer>
class HelperAnswers {
  public:
    // The answer about `name` that may stand in for asking at `now`: libvirt shows what it
    // showed when the helper gave it (a VM libvirt could not be seen for has none), and its time
    // is not up.
    const Answer* reusable(const std::string& name, const std::optional<Sighting>& seen,
                           AnswerClock::time_point now) const {
        auto found = entries_.find(name);
        if (!seen || found == entries_.end()) return nullptr;
        const Entry& entry = found->second;
        if (entry.sighting != *seen || now >= entry.deadline) return nullptr;
        return &entry.answer;
    }

    // The helper's successful answer about `name`, asked at `asked` while libvirt showed
    // `seen`; kept for `refresh` seconds at most. Without a sighting there is nothing to hold
    // it to, and it is not kept.
    void remember(const std::string& name, const std::optional<Sighting>& seen, Answer answer,
                  AnswerClock::time_point asked, uint64_t refresh) {
        if (!seen || refresh == 0) {
            entries_.erase(name);
            return;
        }
        Entry entry{*seen, std::move(answer), answer_deadline(seen->identity, asked, refresh)};
        entries_.insert_or_assign(name, std::move(entry));
    }

    // The helper failed about `name`, or what it said did not hold: asked again next time.
    void forget(const std::string& name) { entries_.erase(name); }

    // Lets go of the answers about VMs not in `names` (those of this pass's inventory).
    template <typename Names>
    void keep_only(const Names& names) {
        std::unordered_set<std::string_view> kept(names.begin(), names.end());
        std::erase_if(entries_, [&](const auto& entry) { return !kept.contains(entry.first); });
    }

    size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        Sighting sighting;
        Answer answer;
        AnswerClock::time_point deadline;
    };
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace plumo::collector::libvirt
