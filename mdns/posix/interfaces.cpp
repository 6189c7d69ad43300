#include "posix/interfaces.h"

#include "engine/address_table.h"

#include <errno.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <new>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mdns::posix {
namespace {

constexpr int kMaxCandidates = limits::kMaxInterfaceCandidates;
using limits::kNeighbourAnswer;
using limits::kNetlinkBuffer;

struct Candidate {
    InterfaceConfig config;
    bool loopback = false;
};

struct Scan {
    const InterfaceList *current = nullptr;  // the tables in use until now
    int count = 0;
    union {  // the first `count` are set (as in InterfaceList)
        Candidate c[kMaxCandidates];
    };
    Scan() {}
};

bool request(int fd, uint16_t type, uint32_t seq) {
    struct {
        nlmsghdr nh;
        rtgenmsg g;
    } req{};
    req.nh.nlmsg_len = sizeof req;
    req.nh.nlmsg_type = type;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = seq;
    req.g.rtgen_family = AF_UNSPEC;
    // Without an address, a netlink socket that was never connected sends
    // to the kernel.
    return send(fd, &req, sizeof req, 0) == ssize_t(sizeof req);
}

void addLink(Scan &s, const nlmsghdr *nh) {
    auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(nh));
    bool loopback = ifi->ifi_flags & IFF_LOOPBACK;
    if (!(ifi->ifi_flags & IFF_UP) || (!(ifi->ifi_flags & IFF_MULTICAST) && !loopback)) return;
    if (s.count == kMaxCandidates || ifi->ifi_index <= 0) return;
    Candidate &c = *new (&s.c[s.count]) Candidate();
    c.config.index = uint32_t(ifi->ifi_index);
    c.loopback = loopback;
    int len = int(IFLA_PAYLOAD(nh));
    for (auto *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFLA_IFNAME) {
            size_t n = strnlen(static_cast<const char *>(RTA_DATA(a)), RTA_PAYLOAD(a));
            if (n >= sizeof c.config.name) n = sizeof c.config.name - 1;
            memcpy(c.config.name, RTA_DATA(a), n);
        } else if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= 4) {
            uint32_t mtu;
            memcpy(&mtu, RTA_DATA(a), 4);
            c.config.mtu = uint16_t(mtu > 9000 ? 9000 : mtu);
        }
    }
    s.count++;
}

void addAddress(Scan &s, const nlmsghdr *nh) {
    auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(nh));
    if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return;
    InterfaceConfig *cfg = nullptr;
    for (int i = 0; i < s.count; ++i)
        if (s.c[i].config.index == ifa->ifa_index) cfg = &s.c[i].config;
    if (!cfg) return;
    uint32_t flags = ifa->ifa_flags;
    const void *addr = nullptr;
    int len = int(IFA_PAYLOAD(nh));
    for (auto *a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        size_t want = ifa->ifa_family == AF_INET ? 4 : 16;
        // IFA_LOCAL is the interface's own address (IFA_ADDRESS is the peer
        // on point-to-point links); IPv6 sends only IFA_ADDRESS.
        if ((a->rta_type == IFA_LOCAL || (a->rta_type == IFA_ADDRESS && !addr)) &&
            RTA_PAYLOAD(a) >= want)
            addr = RTA_DATA(a);
        else if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= 4)
            memcpy(&flags, RTA_DATA(a), 4);
    }
    if (!addr || (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED))) return;
    InterfaceAddress a;
    a.addr.family = ifa->ifa_family == AF_INET ? 4 : 6;
    memcpy(a.addr.bytes, addr, a.addr.family == 4 ? 4 : 16);
    a.prefixLen = ifa->ifa_prefixlen;
    (a.addr.family == 4 ? cfg->ipv4 : cfg->ipv6) = true;
    const InterfaceConfig *current = nullptr;
    for (int i = 0; s.current && i < s.current->count; ++i)
        if (s.current->ifs[i].index == cfg->index) current = &s.current->ifs[i];
    offerAddress(*cfg, a, current);
}

// NLMSG_OK (netlink(7)) with the comparison made unsigned on purpose: the
// macro compares the unsigned nlmsg_len with the signed count it is given.
bool messageFits(const nlmsghdr *nh, int len) {
    return len >= int(sizeof(nlmsghdr)) && nh->nlmsg_len >= sizeof(nlmsghdr) &&
           nh->nlmsg_len <= unsigned(len);
}

// Sends one dump request and feeds every answer to the scan. False on any
// failure, including a truncated message.
bool dump(int fd, uint16_t type, uint32_t seq, Scan &s) {
    if (!request(fd, type, seq)) return false;
    alignas(nlmsghdr) uint8_t buf[kNetlinkBuffer];
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (from.nl_pid != 0) continue;  // only the kernel's answers count
        int len = int(n);
        for (auto *nh = reinterpret_cast<nlmsghdr *>(buf); messageFits(nh, len);
             nh = NLMSG_NEXT(nh, len)) {
            if (nh->nlmsg_seq != seq) continue;
            if (nh->nlmsg_type == NLMSG_DONE) return true;
            if (nh->nlmsg_type == NLMSG_ERROR) return false;
            if (nh->nlmsg_type == RTM_NEWLINK && nh->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg)))
                addLink(s, nh);
            else if (nh->nlmsg_type == RTM_NEWADDR &&
                     nh->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg)))
                addAddress(s, nh);
        }
    }
}

// Keeps the usable candidates: those with an address that the filter
// selects, loopback only as a last resort (an active filter never selects it).
void keepUsable(const Scan &s, InterfaceList &out, const InterfaceFilter *filter) {
    out.count = 0;
    for (int pass = 0; pass < 2 && out.count == 0; ++pass) {
        bool wantLoopback = pass == 1;
        for (int i = 0; i < s.count && out.count < kMaxInterfaces; ++i) {
            const Candidate &c = s.c[i];
            if (c.loopback == wantLoopback && c.config.numAddresses > 0 &&
                (!filter || filter->selects(c.config.name, c.loopback)))
                out.ifs[out.count++] = c.config;
        }
    }
}

}  // namespace

bool readInterfaces(InterfaceList &out, const InterfaceFilter *filter,
                    const InterfaceList *current) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    timeval tv{1, 0};  // the kernel answers at once; never hang the caller
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Numbers of this socket's own requests: any thread may read the list.
    Scan s;
    s.current = current;
    bool ok = dump(fd, RTM_GETLINK, 1, s) && dump(fd, RTM_GETADDR, 2, s);
    close(fd);
    if (ok) keepUsable(s, out, filter);
    return ok;
}

bool neighbourResolved(uint32_t ifIndex, const IpAddress &addr, uint32_t *link) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct {
        nlmsghdr nh;
        ndmsg nd;
        rtattr dst;
        uint8_t addr[16];
    } req{};
    size_t len = addr.family == 4 ? 4 : 16;
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof req.nd) + RTA_LENGTH(len);
    req.nh.nlmsg_type = RTM_GETNEIGH;
    req.nh.nlmsg_flags = NLM_F_REQUEST;
    req.nd.ndm_family = addr.family == 4 ? AF_INET : AF_INET6;
    req.nd.ndm_ifindex = int(ifIndex);
    req.dst.rta_len = RTA_LENGTH(len);
    req.dst.rta_type = NDA_DST;
    memcpy(req.addr, addr.bytes, len);
    // The kernel answers within the send, so the answer is waiting at once:
    // the entry (RTM_NEWNEIGH) or an error (none, or a kernel before 5.0
    // that answers no single-entry requests).
    alignas(nlmsghdr) uint8_t buf[kNeighbourAnswer];
    auto *nh = reinterpret_cast<nlmsghdr *>(buf);
    auto *nd = static_cast<ndmsg *>(NLMSG_DATA(nh));
    ssize_t n = send(fd, &req, req.nh.nlmsg_len, 0) > 0 ? recv(fd, buf, sizeof buf, MSG_DONTWAIT) : -1;
    close(fd);
    bool resolved = n >= ssize_t(NLMSG_LENGTH(sizeof(ndmsg))) && nh->nlmsg_type == RTM_NEWNEIGH &&
                    (nd->ndm_state & ~(NUD_INCOMPLETE | NUD_FAILED));
    // Its link-layer address, within what was read; none on links without.
    int rest = resolved ? int((size_t(n) < nh->nlmsg_len ? size_t(n) : nh->nlmsg_len) -
                              NLMSG_LENGTH(sizeof(ndmsg)))
                        : 0;
    auto *a = reinterpret_cast<rtattr *>(reinterpret_cast<uint8_t *>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
    for (; RTA_OK(a, rest); a = RTA_NEXT(a, rest))
        if (a->rta_type == NDA_LLADDR) {
            uint32_t h = 2166136261u;  // FNV-1a
            for (size_t i = 0; i < RTA_PAYLOAD(a); i++)
                h = (h ^ static_cast<const uint8_t *>(RTA_DATA(a))[i]) * 16777619u;
            *link = h | 1;
        }
    return resolved;
}

int openChangeSocket() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool drainNotifications(int fd) {
    alignas(nlmsghdr) uint8_t buf[2048];
    bool any = false;
    for (int i = 0; i < 64; ++i) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // ENOBUFS: notifications were lost; a re-read catches up anyway.
        if (n < 0 && errno == ENOBUFS) {
            any = true;
            continue;
        }
        if (n <= 0) break;
        any = true;
    }
    return any;
}

}  // namespace mdns::posix
