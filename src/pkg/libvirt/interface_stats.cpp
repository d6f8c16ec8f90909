#include "pkg/libvirt/interface_stats.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "pkg/libvirt/detail/host_side.hpp"
#include "pkg/libvirt/detail/last_error.hpp"
#include "util/c_handle.hpp"
#include "util/utf8.hpp"

namespace plumo::pkg::libvirt {
namespace {

// The counter fields of one interface, each with the member of libvirt's record for a single
// interface that it fills.
using Counter = long long virDomainInterfaceStatsStruct::*;
constexpr std::array<std::pair<std::string_view, Counter>, 8> COUNTERS = {{
    {"rx.bytes", &virDomainInterfaceStatsStruct::rx_bytes},
    {"rx.pkts", &virDomainInterfaceStatsStruct::rx_packets},
    {"rx.errs", &virDomainInterfaceStatsStruct::rx_errs},
    {"rx.drop", &virDomainInterfaceStatsStruct::rx_drop},
    {"tx.bytes", &virDomainInterfaceStatsStruct::tx_bytes},
    {"tx.pkts", &virDomainInterfaceStatsStruct::tx_packets},
    {"tx.errs", &virDomainInterfaceStatsStruct::tx_errs},
    {"tx.drop", &virDomainInterfaceStatsStruct::tx_drop},
}};

// What the fields of one "net.<index>." prefix said.
struct Partial {
    std::optional<std::string> name;
    virDomainInterfaceStatsStruct stats{-1, -1, -1, -1, -1, -1, -1, -1};
    bool any_counter = false;
};

// "net.<index>.<rest>": the index and the rest; nothing for any other field ("net.count").
std::optional<std::pair<size_t, std::string_view>> split_net_field(std::string_view field) {
    constexpr std::string_view prefix = "net.";
    if (!field.starts_with(prefix)) return std::nullopt;
    field.remove_prefix(prefix.size());
    size_t index = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), index);
    if (ec != std::errc() || end == field.data() || end == field.data() + field.size() ||
        *end != '.') {
        return std::nullopt;
    }
    return std::pair{index, std::string_view(end + 1, field.data() + field.size())};
}

std::optional<long long> counter_value(const virTypedParameter& p) {
    switch (p.type) {
        case VIR_TYPED_PARAM_ULLONG:
            return static_cast<long long>(p.value.ul);
        case VIR_TYPED_PARAM_LLONG:
            return p.value.l;
        case VIR_TYPED_PARAM_UINT:
            return p.value.ui;
        default:
            return std::nullopt;
    }
}

using Uuid = std::array<unsigned char, VIR_UUID_BUFLEN>;

}  // namespace

const NicTraffic* DomainInterfaces::counters_of(std::string_view device) const {
    auto found = std::find_if(interfaces.begin(), interfaces.end(),
                              [&](const InterfaceReading& i) { return i.device == device; });
    if (found == interfaces.end() || !found->counters) return nullptr;
    return &*found->counters;
}

std::vector<std::string> DomainInterfaces::devices() const {
    std::vector<std::string> names;
    names.reserve(interfaces.size());
    for (const InterfaceReading& i : interfaces) names.push_back(i.device);
    return names;
}

DomainInterfaces interfaces_from(const virTypedParameter* params, int count) {
    std::map<size_t, Partial> by_index;
    for (int i = 0; i < count; ++i) {
        const virTypedParameter& p = params[i];
        auto split = split_net_field(std::string_view(p.field, ::strnlen(p.field, sizeof p.field)));
        if (!split) continue;
        const auto& [index, rest] = *split;
        if (rest == "name") {
            if (p.type == VIR_TYPED_PARAM_STRING && p.value.s != nullptr)
                by_index[index].name = util::decode_utf8_lossy(p.value.s);
            continue;
        }
        for (const auto& [suffix, member] : COUNTERS) {
            if (rest != suffix) continue;
            if (std::optional<long long> value = counter_value(p)) {
                Partial& partial = by_index[index];
                partial.stats.*member = *value;
                partial.any_counter = true;
            }
        }
    }
    DomainInterfaces domain;
    for (auto& [index, partial] : by_index) {
        if (!partial.name) continue;
        InterfaceReading reading{std::move(*partial.name), std::nullopt};
        if (partial.any_counter) reading.counters = host_side(partial.stats);
        domain.interfaces.push_back(std::move(reading));
    }
    return domain;
}

errors::Result<std::vector<std::optional<DomainInterfaces>>, errors::LibvirtCause>
get_interface_stats(std::span<const BaseVM* const> vms) {
    std::vector<std::optional<DomainInterfaces>> answers(vms.size());
    if (vms.empty()) return answers;  // libvirt refuses an empty list
    std::vector<virDomainPtr> handles;
    handles.reserve(vms.size() + 1);
    std::map<Uuid, size_t> index_of;
    for (size_t i = 0; i < vms.size(); ++i) {
        handles.push_back(vms[i]->domain());
        index_of.emplace(vms[i]->identity().uuid, i);
    }
    handles.push_back(nullptr);
    virDomainStatsRecordPtr* raw = nullptr;
    const int count = virDomainListGetStats(handles.data(), VIR_DOMAIN_STATS_INTERFACE, &raw, 0);
    if (count < 0) return last_error();
    util::CHandle<virDomainStatsRecordPtr, virDomainStatsRecordListFree> records(raw);
    for (int r = 0; r < count; ++r) {
        const virDomainStatsRecordPtr record = raw[r];
        Uuid uuid{};
        if (virDomainGetUUID(record->dom, uuid.data()) != 0) continue;
        auto found = index_of.find(uuid);
        if (found == index_of.end()) continue;
        answers[found->second] = interfaces_from(record->params, record->nparams);
    }
    return answers;
}

}  // namespace plumo::pkg::libvirt
