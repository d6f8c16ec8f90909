#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plumo::testing {

// One NIC of a test guest: its MAC, and the host-side device libvirt creates for it (empty:
// libvirt picks a name when the guest starts).
struct GuestNic {
    std::string mac;
    std::string device;
};

// The definition of a guest that costs next to nothing: no disk and no option ROM, so the
// firmware finds nothing to boot and halts at 0% CPU, while an rtl8139 per NIC takes (and
// drops) every frame, so the host side of a running guest's tap counts what is sent into it.
std::string guest_xml(const std::string& name, const std::vector<GuestNic>& nics);

// Writes `count` Ethernet frames of `size` bytes (at least 14) to `dst_mac` into the host side
// of `device`, with a local experimental EtherType that nothing on the host answers. Returns
// what went wrong, or nothing when every frame went out whole. Needs CAP_NET_RAW.
std::optional<std::string> send_frames(const std::string& device, const std::string& dst_mac,
                                       long count, long size);

}  // namespace plumo::testing
