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
                                        AnswerClock::time_point asked, uint64_t refresh) {
    constexpr uint64_t TEN_YEARS = 10ull * 365 * 24 * 3600;
    using std::chrono::milliseconds;
    // Whole milliseconds on the clock's own scale, so that a VM's moments stay where they are
    // from one answer to the next; rounded down, so that no answer outlasts the period.
    const auto period = static_cast<int64_t>(std::min(refresh, TEN_YEARS) * 1000);
    if (period == 0) return asked;
    const auto offset = static_cast<int64_t>(spread(identity) % static_cast<uint64_t>(period));
    const int64_t now = std::chrono::floor<milliseconds>(asked.time_since_epoch()).count();
    // The first moment offset + k * period after `now`; k may be 0 or less for a period longer
    // than the clock has run.
    const int64_t since = now - offset;
    const int64_t passed = since >= 0 ? since / period : -((-since + period - 1) / period);
    return AnswerClock::time_point(milliseconds(offset + (passed + 1) * period));
}

}  // namespace plumo::collector::libvirt
