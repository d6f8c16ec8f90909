#include "guests.hpp"

#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/unique_fd.hpp"

namespace plumo::testing {

std::string guest_xml(const std::string& name, const std::vector<GuestNic>& nics) {
    std::string xml = "<domain type='qemu'><name>" + name +
                      "</name><memory unit='MiB'>32</memory>"
                      "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>";
    for (const GuestNic& nic : nics) {
        xml += "<interface type='ethernet'><mac address='" + nic.mac + "'/>";
        if (!nic.device.empty()) xml += "<target dev='" + nic.device + "' managed='yes'/>";
        xml += "<model type='rtl8139'/><rom enabled='no'/></interface>";
    }
    return xml + "</devices></domain>";
}

std::optional<std::string> send_frames(const std::string& device, const std::string& dst_mac,
                                       long count, long size) {
    if (size < 14) return "a frame needs at least 14 bytes";
    if (count < 0) return "a negative number of frames";
    std::string frame(static_cast<size_t>(size), '\0');
    unsigned char* bytes = reinterpret_cast<unsigned char*>(frame.data());
    int consumed = 0;
    if (std::sscanf(dst_mac.c_str(), "%2hhx:%2hhx:%2hhx:%2hhx:%2hhx:%2hhx%n", &bytes[0], &bytes[1],
                    &bytes[2], &bytes[3], &bytes[4], &bytes[5], &consumed) != 6 ||
        static_cast<size_t>(consumed) != dst_mac.size()) {
        return "not a MAC address: " + dst_mac;
    }
    const unsigned char src[6] = {0x02, 0, 0, 0, 0, 0x01};
    std::memcpy(bytes + 6, src, sizeof src);
    bytes[12] = 0x88;
    bytes[13] = 0xb5;

    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_ifindex = static_cast<int>(::if_nametoindex(device.c_str()));
    if (addr.sll_ifindex == 0) return "no such device: " + device;
    util::UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (!fd) return std::string("socket: ") + std::strerror(errno);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return std::string("bind: ") + std::strerror(errno);
    }
    for (long i = 0; i < count; ++i) {
        ssize_t sent = ::send(fd.get(), frame.data(), frame.size(), 0);
        if (sent != size) return std::string("send: ") + std::strerror(errno);
    }
    return std::nullopt;
}

}  // namespace plumo::testing
