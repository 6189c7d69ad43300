/*
 * Opens, sends on and reads the UDP sockets, one per address family, that Platform keeps and
 * polls. Opening sets the options and binds; group membership is then handled per interface, by
 * index. Both directions use packet-info control messages: on receive they give the arrival
 * interface and whether the datagram went to a group, on send they choose the outgoing interface.
 * The functions keep no state of their own, so the descriptor and the list of joined interfaces
 * stay with the caller. Reads and sends pass MSG_DONTWAIT because the sockets themselves are left
 * in blocking mode.
 */
#include "posix/sockets.h"

#include <errno.h>
#include <netinet/in.h>
#include <stddef.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mdns::posix {
namespace {

bool setInt(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Options that matter for correctness fail the socket; IP_MULTICAST_ALL is a
// refinement some kernels and emulators lack.
bool configure4(int fd) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(wire::kMdnsPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    setInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);  // only groups we joined
    // bind comes last in the chain: once the port is bound datagrams can queue, and one queued
    // before IP_PKTINFO is on could lack its arrival interface.
    return setInt(fd, IPPROTO_IP, IP_PKTINFO, 1) && setInt(fd, IPPROTO_IP, IP_TTL, 255) &&
           setInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255) &&
           setInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1) &&
           bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
}

bool configure6(int fd) {
    setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(wire::kMdnsPort);
    sa.sin6_addr = in6addr_any;
    // IPV6_V6ONLY has to precede bind, since Linux refuses to change it afterwards. It keeps IPv4
    // traffic off this socket, which would otherwise show up here as mapped addresses.
    return setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) &&
           setInt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) &&
           setInt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 255) &&
           setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255) &&
           setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1) &&
           bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
}

// Address bytes stay in network order while the port is turned to host order. The reset comes
// first so that a 4-byte IPv4 address is not followed by bytes of an earlier IPv6 sender; an
// unknown family leaves the default endpoint.
void toEndpoint(const sockaddr_storage &ss, Endpoint &e) {
    e = Endpoint{};
    if (ss.ss_family == AF_INET) {
        auto &sa = reinterpret_cast<const sockaddr_in &>(ss);
        e.addr.family = 4;
        memcpy(e.addr.bytes, &sa.sin_addr, 4);
        e.port = ntohs(sa.sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto &sa = reinterpret_cast<const sockaddr_in6 &>(ss);
        e.addr.family = 6;
        memcpy(e.addr.bytes, &sa.sin6_addr, 16);
        e.port = ntohs(sa.sin6_port);
    }
}

// The interface the datagram arrived on and the address it was sent to.
void readPacketInfo(msghdr &msg, Received &out) {
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            out.ifIndex = uint32_t(pi.ipi_ifindex);
            out.multicast = (ntohl(pi.ipi_addr.s_addr) >> 28) == 0xe;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            out.ifIndex = pi.ipi6_ifindex;
            out.multicast = pi.ipi6_addr.s6_addr[0] == 0xff;
        }
    }
}

}  // namespace

int openSocket(int family) {
    int fd = socket(family == 4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Address and port reuse let the responder share 5353 with another one.
    bool ok = setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
#ifdef SO_REUSEPORT
    ok = ok && setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
#endif
    // The reuse options must already be set here, because both configure functions end in bind,
    // which is where the kernel checks whether the port can be shared.
    ok = ok && (family == 4 ? configure4(fd) : configure6(fd));
    // Room for bursts; a smaller buffer only loses more of a burst.
    setInt(fd, SOL_SOCKET, SO_RCVBUF, limits::kReceiveBuffer);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

bool setMembership(int fd, int family, uint32_t ifIndex, bool join) {
    int r;
    if (family == 4) {
        // The local address stays zero, so the kernel picks the interface by its index alone.
        ip_mreqn mr{};
        memcpy(&mr.imr_multiaddr, kGroupV4.bytes, 4);
        mr.imr_ifindex = int(ifIndex);
        r = setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &mr,
                       sizeof mr);
    } else {
        ipv6_mreq mr{};
        memcpy(&mr.ipv6mr_multiaddr, kGroupV6.bytes, 16);
        mr.ipv6mr_interface = ifIndex;
        r = setsockopt(fd, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &mr,
                       sizeof mr);
    }
    // Already a member counts as joined.
    return r == 0 || (join && errno == EADDRINUSE);
}

bool sendOn(int fd, int family, uint32_t ifIndex, const Endpoint &dst, const uint8_t *data,
            size_t len) {
    sockaddr_storage ss{};
    // Sized for the larger of the two packet-info structs; msg_controllen is cut to the family's
    // own size below. On 64-bit Linux that is 40 bytes for IPv6 and 32 for IPv4.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr msg{};
    msg.msg_control = control;
    cmsghdr *c = reinterpret_cast<cmsghdr *>(control);
    // The packet info is left zero but for the interface index.
    uint8_t *info = CMSG_DATA(c);
    if (family == 4) {
        auto &sa = reinterpret_cast<sockaddr_in &>(ss);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(dst.port);
        memcpy(&sa.sin_addr, dst.addr.bytes, 4);
        msg.msg_namelen = sizeof sa;
        memcpy(info + offsetof(in_pktinfo, ipi_ifindex), &ifIndex, 4);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    } else {
        auto &sa = reinterpret_cast<sockaddr_in6 &>(ss);
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(dst.port);
        memcpy(&sa.sin6_addr, dst.addr.bytes, 16);
        // Link-local and link-scope multicast destinations need their zone.
        bool linkScope = isLinkLocal6(dst.addr) ||
                         (dst.addr.bytes[0] == 0xff && (dst.addr.bytes[1] & 0x0f) == 2);
        // Only the low four bits of the second byte are the scope: ff02::fb and ff12::1 both give
        // 2 and get the zone, ff05::2 gives 5 and does not.
        if (linkScope) sa.sin6_scope_id = ifIndex;
        msg.msg_namelen = sizeof sa;
        memcpy(info + offsetof(in6_pktinfo, ipi6_ifindex), &ifIndex, 4);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    }
    iovec iov{const_cast<uint8_t *>(data), len};
    msg.msg_name = &ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = sendmsg(fd, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return true;
    // Other errors return with errno untouched, as SocketSink::send reads it to tell a full
    // buffer, counted as a drop, from a refusal that brings the next interface read forward.
    if (errno != EINVAL && errno != ENOPROTOOPT) return false;
    // No packet-info on send (some emulators): choose the interface with the
    // multicast option instead. Its failure is not fatal either.
    if (family == 4) {
        ip_mreqn mr{};
        mr.imr_ifindex = int(ifIndex);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mr, sizeof mr);
    } else {
        int idx = int(ifIndex);
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx);
    }
    // The second try must go without the control message that was refused. The option set above
    // steers group datagrams only; a unicast one now follows the routing table.
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    return sendmsg(fd, &msg, MSG_DONTWAIT) >= 0;
}

// Linux calls a datagram socket writable while what it holds takes less
// than half of its send buffer: the test costs one select() with no wait.
bool sendQueueOverHalf(int fd) {
    // FD_SET on a descriptor this large would write past the set. Answering false lets mayQueue
    // send anyway.
    if (fd >= FD_SETSIZE) return false;
    fd_set w;
    FD_ZERO(&w);
    FD_SET(fd, &w);
    timeval now{};
    // Zero means not writable within the zero timeout, so over half; an error gives -1 and counts
    // as false.
    return select(fd + 1, nullptr, &w, nullptr, &now) == 0;
}

bool receiveOne(int fd, uint8_t *buf, size_t cap, Received &out) {
    sockaddr_storage ss{};
    alignas(cmsghdr) uint8_t control[256];
    iovec iov{buf, cap};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(fd, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    // Platform::drain reuses one Received for several reads, so without this reset a datagram
    // lacking packet info would keep the previous one's interface index.
    out = Received{};
    // A truncated datagram gets length 0 but still returns true, so drain skips it and goes on to
    // the next one instead of ending its loop.
    out.len = (msg.msg_flags & MSG_TRUNC) ? 0 : size_t(n);
    toEndpoint(ss, out.src);
    readPacketInfo(msg, out);
    return true;
}

}  // namespace mdns::posix
