#include "collector/libvirt/helper_answers.hpp"

#include <algorithm>

namespace plumo::collector::libvirt {
namespace {

// FNV-1a: UUIDs of one host are spread evenly over the period, whatever their pattern.
uint64_t spread(const pkg::libvirt::DomainIdentity& identity) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : identity.uuid) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

AnswerClock::time_point answer_deadline(const pkg::libvirt::DomainIdentity& identity,
                                        AnswerClock::time_point asked, uint64_t refresh,
                                        bool follows_same_sighting) {
    constexpr uint64_t TEN_YEARS = 10ull * 365 * 24 * 3600;
    using std::chrono::milliseconds;
    const auto period = static_cast<int64_t>(std::min(refresh, TEN_YEARS) * 1000);
    if (follows_same_sighting) return asked + milliseconds(period);
    const int64_t half = period / 2;
    const auto offset = static_cast<int64_t>(spread(identity) % static_cast<uint64_t>(half + 1));
    return asked + milliseconds(period - offset);
}

}  // namespace plumo::collector::libvirt
