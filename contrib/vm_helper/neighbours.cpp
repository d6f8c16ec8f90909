#include "neighbours.hpp"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "util/unique_fd.hpp"

namespace vm_helper {
namespace {

Failure os_failure(const char* what) {
    return Failure{std::string("neighbour table: ") + what + ": " + std::strerror(errno)};
}

// Lower is better: what the kernel has just confirmed, what an operator set, what it is about
// to confirm, what it last saw a while ago.
int rank(uint16_t state) {
    if (state & NUD_REACHABLE) return 0;
    if (state & (NUD_PERMANENT | NUD_NOARP)) return 1;
    if (state & (NUD_DELAY | NUD_PROBE)) return 2;
    return 3;
}

void parse_entry(const nlmsghdr* h, std::vector<Neighbour>& out) {
    if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return;
    const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
    if (nd->ndm_family != AF_INET) return;
    if (nd->ndm_state & (NUD_INCOMPLETE | NUD_FAILED) || nd->ndm_state == NUD_NONE) return;
    Neighbour n{};
    n.state = nd->ndm_state;
    bool have_address = false, have_mac = false;
    int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
    for (const rtattr* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(nd) +
                                                           NLMSG_ALIGN(sizeof(ndmsg)));
         RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        const size_t len = RTA_PAYLOAD(a);
        if (a->rta_type == NDA_DST && len == n.address.size()) {
            std::memcpy(n.address.data(), RTA_DATA(a), len);
            have_address = true;
        } else if (a->rta_type == NDA_LLADDR && len == n.mac.size()) {
            std::memcpy(n.mac.data(), RTA_DATA(a), len);
            have_mac = true;
        } else if (a->rta_type == NDA_CACHEINFO && len >= sizeof(nda_cacheinfo)) {
            nda_cacheinfo info;
            std::memcpy(&info, RTA_DATA(a), sizeof info);
            n.updated_ago = info.ndm_updated;
        }
    }
    if (have_address && have_mac) out.push_back(n);
}

}  // namespace

std::optional<Mac> parse_mac(std::string_view text) {
    Mac mac{};
    if (text.size() != 17) return std::nullopt;
    for (size_t i = 0; i < mac.size(); ++i) {
        const char* from = text.data() + i * 3;
        if (i > 0 && from[-1] != ':') return std::nullopt;
        auto [end, ec] = std::from_chars(from, from + 2, mac[i], 16);
        if (ec != std::errc{} || end != from + 2) return std::nullopt;
    }
    return mac;
}

std::string format_ipv4(const std::array<uint8_t, 4>& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

Result<std::vector<Neighbour>> neighbour_table() {
    plumo::util::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) return os_failure("socket");
    // The kernel answers a dump at once; this only bounds a kernel that does not.
    const timeval bound{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    struct {
        nlmsghdr h;
        ndmsg nd;
    } request{};
    request.h.nlmsg_len = sizeof request;
    request.h.nlmsg_type = RTM_GETNEIGH;
    request.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.h.nlmsg_seq = 1;
    request.nd.ndm_family = AF_INET;
    if (::send(fd.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
        return os_failure("send");
    }
    std::vector<Neighbour> table;
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_failure("recv");
        }
        if (got == 0) return Failure{"neighbour table: the dump ended early"};
        const auto size = static_cast<size_t>(got);
        for (size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + at);
            if (h->nlmsg_len < sizeof(nlmsghdr) || at + h->nlmsg_len > size) {
                return Failure{"neighbour table: a malformed netlink message"};
            }
            at += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_seq != request.h.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return table;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                errno = -e->error;
                return os_failure("dump");
            }
            parse_entry(h, table);
        }
    }
}

std::optional<std::string> link_local_neighbour(const std::vector<Neighbour>& table,
                                                const std::vector<Mac>& macs) {
    const Neighbour* best = nullptr;
    for (const Neighbour& n : table) {
        if (n.address[0] != 169 || n.address[1] != 254) continue;
        if (std::find(macs.begin(), macs.end(), n.mac) == macs.end()) continue;
        if (!best || rank(n.state) < rank(best->state) ||
            (rank(n.state) == rank(best->state) && n.updated_ago < best->updated_ago)) {
            best = &n;
        }
    }
    if (!best) return std::nullopt;
    return format_ipv4(best->address);
}

}  // namespace vm_helper
