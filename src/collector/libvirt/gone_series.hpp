#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/libvirt/domain.hpp"
#include "pkg/libvirt/hypervisor.hpp"

namespace plumo::collector::libvirt::traffic {

// Lets go of the traffic series of what a host no longer has, so that VM churn does not grow
// the page, the memory and every scraper's active series for good. Counted in passes that
// reached the gauges, `after` of them in a row (the collection's forget_gone_after), from when
// it is made:
// - a VM that none of them listed is gone, and all its traffic series go. A VM that is listed
//   is there, whether or not its NICs or their counters could be read;
// - a MAC for which none of them had a static-NAT entry, while every router could be read, is
//   gone, and its static-NAT series go. A router that could not be read may hold the MAC, so
//   such a pass counts as having seen every MAC.
// Failure counters are not traffic series and stay. With `after` 0 every series stays for the
// life of the process and nothing is tracked.
class GoneSeries {
  public:
    explicit GoneSeries(uint64_t after = 0) : after_(after) {}

    // After `metrics` has set the gauges of a pass: `domains` as it wrote them, `tenants` the
    // names of every tenant VM of the pass's inventory, `snat` its static-NAT map,
    // `snat_complete` false when some router could not be read.
    void after_pass(const std::vector<Domain>& domains, std::span<const std::string_view> tenants,
                    const SNatMap& snat, bool snat_complete);

    // The same with the pass's tenant VMs.
    void after_pass(const std::vector<Domain>& domains,
                    const std::vector<pkg::libvirt::UserVM>& tenants, const SNatMap& snat,
                    bool snat_complete);

  private:
    // By VM name or MAC with series: how many passes in a row have missed it.
    using Misses = std::unordered_map<std::string, uint64_t>;

    const uint64_t after_;
    Misses vms_;
    Misses macs_;
};

}  // namespace plumo::collector::libvirt::traffic
