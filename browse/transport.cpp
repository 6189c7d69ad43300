/*
 * Picks the usable interfaces, sends queries out on them and filters what comes back.
 * openTransport must come first, since the interface list it fills drives the group sockets, the
 * sending and the source check. Queries leave through fd4 and fd6; receiveReply polls these
 * together with the group sockets that listenToGroups may have added. A descriptor of -1 stands
 * for a socket that is not open, and closeTransport puts the transport back in that state, also
 * after a partial failure.
 */
#include "transport.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "posix/sockets.h"

namespace browse {
namespace {

using mdns::Endpoint;
using mdns::wire::kMdnsPort;

// Loopback is never asked: nothing on the link is reached through it.
void dropLoopback(mdns::posix::InterfaceList &list) {
    // This socket carries no traffic; the ioctl for interface flags just needs a descriptor.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int kept = 0;
    for (int i = 0; i < list.count; i++) {
        ifreq req{};
        memcpy(req.ifr_name, list.ifs[i].name, sizeof list.ifs[i].name);
        // An interface is dropped only when its flags were read and say loopback; the others move
        // down over the gaps in their order.
        if (ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_LOOPBACK)) continue;
        list.ifs[kept++] = list.ifs[i];
    }
    list.count = kept;
    close(fd);
}

// The result is not passed on, so an option the kernel refuses does not stop the socket from being
// opened.
void setInt(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

// Keeps only the named interface in the list.
bool keepOnly(mdns::posix::InterfaceList &list, const char *name) {
    for (int i = 0; i < list.count; i++) {
        if (strcmp(list.ifs[i].name, name) != 0) continue;
        list.ifs[0] = list.ifs[i];
        list.count = 1;
        return true;
    }
    list.count = 0;
    return false;
}

Endpoint group(int family) {
    Endpoint e;
    e.port = kMdnsPort;
    e.addr = family == 4 ? mdns::kGroupV4 : mdns::kGroupV6;
    return e;
}

// The interface of each datagram comes with it: an IPv6 link-local address
// in a reply is shown with the interface it was heard on.
int openSocket(int family) {
    // Left unbound here: openGroupSocket binds its own to port 5353, while the query sockets get a
    // port from the kernel when they first send.
    int fd = socket(family == 4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // RFC 6762 11; loop so a responder on this host hears us.
    if (family == 4) {
        setInt(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
        setInt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
        setInt(fd, IPPROTO_IP, IP_PKTINFO, 1);
    } else {
        // Keeps the IPv6 socket off IPv4 traffic, which has a socket of its own.
        setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
        setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
        setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
        setInt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    }
    return fd;
}

// A socket on port 5353 bound to the family's group address, shared with any
// responder on this host (which binds the port with address reuse too), and
// member of the group on the given interfaces. -1 on failure.
int openGroupSocket(int family, const mdns::posix::InterfaceList &list, int only) {
    // For IPv6, only is the index in list of the one interface to serve; for IPv4 it is unused,
    // and the socket joins on each interface that has IPv4.
    int fd = openSocket(family);
    if (fd < 0) return -1;
    // Must be set before bind, which is when the kernel decides whether the port can be shared.
    setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    bool bound;
    if (family == 4) {
        setInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);  // only the group joined here
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kMdnsPort);
        memcpy(&sa.sin_addr, group(4).addr.bytes, 4);
        bound = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    } else {
        setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(kMdnsPort);
        memcpy(&sa.sin6_addr, group(6).addr.bytes, 16);
        // A link-scope group address is ambiguous without its interface, so the bind needs the
        // zone.
        sa.sin6_scope_id = list.ifs[only].index;
        bound = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    }
    bool joined = false;
    for (int i = 0; bound && i < list.count; i++) {
        if (family == 6 && i != only) continue;
        // One successful join is enough to keep the socket; an interface where the join fails is
        // just not heard.
        if (family == 4 ? list.ifs[i].ipv4 : list.ifs[i].ipv6)
            joined |= mdns::posix::setMembership(fd, family, list.ifs[i].index, true);
    }
    if (!bound || !joined) {
        close(fd);
        return -1;
    }
    return fd;
}

// Null for an index outside the chosen interfaces, which makes receiveReply discard the datagram.
const mdns::InterfaceConfig *interfaceOf(const Transport &t, uint32_t index) {
    for (int i = 0; i < t.interfaces.count; i++)
        if (t.interfaces.ifs[i].index == index) return &t.interfaces.ifs[i];
    return nullptr;
}

}  // namespace

bool onLink(const mdns::InterfaceConfig &itf, const mdns::IpAddress &src) {
    if (mdns::isLinkLocal6(src)) return itf.ipv6;
    unsigned most = src.family == 4 ? 32 : 128;
    for (int i = 0; i < itf.numAddresses; i++) {
        const mdns::InterfaceAddress &a = itf.addresses[i];
        if (a.addr.family != src.family) continue;
        // A prefix length of 0 or beyond the address size counts as full length, so only the
        // interface's own address matches. Taken literally, 0 would match every source.
        unsigned bits = a.prefixLen == 0 || a.prefixLen > most ? most : a.prefixLen;
        unsigned whole = bits / 8, rest = bits % 8;
        if (memcmp(a.addr.bytes, src.bytes, whole) != 0) continue;
        // For a 20-bit prefix, whole is 2, rest is 4 and the mask is 0xf0: third bytes 0x10 and
        // 0x1f match, 0x10 and 0x20 do not. When rest is 0 the test below stops before reading
        // bytes[whole], which for a full-length prefix would lie past the address.
        uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
        if (rest == 0 || ((a.addr.bytes[whole] ^ src.bytes[whole]) & mask) == 0) return true;
    }
    return false;
}

Micros monotonicMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // kSecond is in microseconds, so the nanoseconds are divided by 1000 to match; the fraction is
    // cut off.
    return static_cast<Micros>(ts.tv_sec) * mdns::kSecond + ts.tv_nsec / 1000;
}

bool openTransport(Transport &t, const char *wanted) {
    if (!mdns::posix::readInterfaces(t.interfaces)) {
        fprintf(stderr, "veskmdns-browse: cannot read the interfaces: %s\n", strerror(errno));
        return false;
    }
    // Done before keepOnly, so asking for loopback by name normally ends in the error below.
    dropLoopback(t.interfaces);
    if (wanted && !keepOnly(t.interfaces, wanted)) {
        fprintf(stderr, "veskmdns-browse: %s is not up, multicast-capable and addressed\n",
                wanted);
        return false;
    }
    if (t.interfaces.count == 0) {
        fprintf(stderr, "veskmdns-browse: no usable interface (up, multicast, with an address)\n");
        return false;
    }
    bool any4 = false, any6 = false;
    for (int i = 0; i < t.interfaces.count; i++) {
        any4 |= t.interfaces.ifs[i].ipv4;
        any6 |= t.interfaces.ifs[i].ipv6;
    }
    if (any4) t.fd4 = openSocket(4);
    if (any6) t.fd6 = openSocket(6);
    // One family is enough to go on; the descriptor of the other stays -1 and is skipped when
    // sending and polling.
    if (t.fd4 < 0 && t.fd6 < 0) {
        fprintf(stderr, "veskmdns-browse: socket: %s\n", strerror(errno));
        return false;
    }
    return true;
}

// On failure the group sockets opened so far stay recorded in t, and closeTransport closes them.
bool listenToGroups(Transport &t) {
    bool any4 = false;
    for (int i = 0; i < t.interfaces.count; i++) {
        const mdns::InterfaceConfig &itf = t.interfaces.ifs[i];
        any4 |= itf.ipv4;
        if (!itf.ipv6) continue;
        int fd = openGroupSocket(6, t.interfaces, i);
        if (fd < 0) {
            fprintf(stderr, "veskmdns-browse: cannot listen on port 5353 of %s: %s\n", itf.name,
                    strerror(errno));
            return false;
        }
        // Filled without gaps, so a position in group6 is not a position in the interface list.
        t.group6[t.numGroup6++] = fd;
    }
    if (any4 && (t.group4 = openGroupSocket(4, t.interfaces, -1)) < 0) {
        fprintf(stderr, "veskmdns-browse: cannot listen on port 5353: %s\n", strerror(errno));
        return false;
    }
    return true;
}

// Resetting the descriptors and the count makes a second call close nothing.
void closeTransport(Transport &t) {
    int *fds[] = {&t.fd4, &t.fd6, &t.group4};
    for (int *fd : fds) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    for (int i = 0; i < t.numGroup6; i++) close(t.group6[i]);
    t.numGroup6 = 0;
}

// A failed send does not stop the rest; one success on one interface in one family makes the
// result true.
bool sendToAll(Transport &t, const uint8_t *data, size_t len) {
    bool sent = false;
    for (int i = 0; i < t.interfaces.count; i++) {
        const mdns::InterfaceConfig &itf = t.interfaces.ifs[i];
        if (itf.ipv4 && t.fd4 >= 0)
            sent |= mdns::posix::sendOn(t.fd4, 4, itf.index, group(4), data, len);
        if (itf.ipv6 && t.fd6 >= 0)
            sent |= mdns::posix::sendOn(t.fd6, 6, itf.index, group(6), data, len);
    }
    return sent;
}

long receiveReply(Transport &t, uint8_t *buf, size_t capacity, Micros deadline,
                  Arrival &from) {
    constexpr int kUnicast = 2;
    pollfd fds[kUnicast + 1 + mdns::kMaxInterfaces];
    int count = 0;
    // The order matters: the two query sockets take places 0 and 1, so a place of kUnicast or
    // above means a group socket. poll skips negative descriptors, so closed ones may stay in the
    // array.
    const int own[] = {t.fd4, t.fd6, t.group4};
    for (int fd : own) fds[count++] = {fd, POLLIN, 0};
    for (int i = 0; i < t.numGroup6; i++) fds[count++] = {t.group6[i], POLLIN, 0};
    for (;;) {
        // The clock is read again on each round, so a stream of rejected datagrams cannot hold the
        // call past its deadline.
        Micros now = monotonicMicros();
        if (now >= deadline) return 0;
        // Rounded up to whole milliseconds: 1500 microseconds left give 2. Rounding down would
        // give a timeout of 0 in the last millisecond and spin until the deadline.
        int n = poll(fds, count, static_cast<int>((deadline - now + mdns::kMs - 1) / mdns::kMs));
        if (n < 0 && errno == EINTR) return 0;  // the caller looks at its clock and flags
        if (n < 0) return -1;
        for (int i = 0; i < count; i++) {
            mdns::posix::Received got;
            if (fds[i].fd < 0 || !(fds[i].revents & POLLIN) ||
                !mdns::posix::receiveOne(fds[i].fd, buf, capacity, got))
                continue;
            // Responses come from the mDNS port (RFC 6762 6.7, 11) of a host
            // on the link; anything else is not one.
            const mdns::InterfaceConfig *itf = interfaceOf(t, got.ifIndex);
            // An empty datagram must be skipped too, since its length of 0 would read as a passed
            // deadline.
            if (got.len == 0 || got.src.port != kMdnsPort || !itf || !onLink(*itf, got.src.addr))
                continue;
            from.ifIndex = got.ifIndex;
            from.multicast = i >= kUnicast;
            // One datagram is returned per call; other ready sockets keep theirs, and the next
            // poll reports them again.
            return static_cast<long>(got.len);
        }
    }
}

}  // namespace browse
