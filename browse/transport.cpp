#include "transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "wire/constants.h"

namespace browse {
namespace {

using mdns::wire::kMdnsPort;

Transport::Interface *findOrAdd(Transport &t, const char *name) {
    for (int i = 0; i < t.numInterfaces; i++)
        if (strcmp(t.interfaces[i].name, name) == 0) return &t.interfaces[i];
    unsigned index = if_nametoindex(name);
    if (index == 0 || t.numInterfaces == kMaxInterfaces) return nullptr;
    Transport::Interface &i = t.interfaces[t.numInterfaces++];
    i = {};
    i.index = index;
    snprintf(i.name, sizeof i.name, "%s", name);
    return &i;
}

bool usable(const ifaddrs *a, const char *wanted) {
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) return false;
    if (wanted) return strcmp(a->ifa_name, wanted) == 0;
    return (a->ifa_flags & IFF_MULTICAST) && !(a->ifa_flags & IFF_LOOPBACK);
}

void findInterfaces(Transport &t, const char *wanted) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (const ifaddrs *a = list; a; a = a->ifa_next) {
        if (!usable(a, wanted)) continue;
        int family = a->ifa_addr->sa_family;
        bool v6ll = family == AF_INET6 &&
                    IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6 *>(a->ifa_addr)->sin6_addr);
        if (family != AF_INET && !v6ll) continue;
        Transport::Interface *i = findOrAdd(t, a->ifa_name);
        if (!i) continue;
        if (family == AF_INET) i->ipv4 = true;
        else i->ipv6 = true;
    }
    freeifaddrs(list);
}

int openSocket(int family) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int ttl = 255, loop = 1;  // RFC 6762 11; loop so a responder on this host hears us
    if (family == AF_INET) {
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    } else {
        int only = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
    }
    return fd;
}

bool send4(int fd, unsigned index, const uint8_t *data, size_t len) {
    ip_mreqn mreq{};
    mreq.imr_ifindex = static_cast<int>(index);
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    to.sin_addr.s_addr = htonl(0xE00000FB);  // 224.0.0.251
    return sendto(fd, data, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(len);
}

bool send6(int fd, unsigned index, const uint8_t *data, size_t len) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kMdnsPort);
    inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
    to.sin6_scope_id = index;
    return sendto(fd, data, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(len);
}

uint16_t sourcePort(const sockaddr_storage &from) {
    if (from.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in &>(from).sin_port);
    if (from.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(from).sin6_port);
    return 0;
}

}  // namespace

Micros monotonicMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Micros>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool openTransport(Transport &t, const char *wanted) {
    findInterfaces(t, wanted);
    bool any4 = false, any6 = false;
    for (int i = 0; i < t.numInterfaces; i++) {
        any4 |= t.interfaces[i].ipv4;
        any6 |= t.interfaces[i].ipv6;
    }
    if (t.numInterfaces == 0) {
        fprintf(stderr, "veskmdns-browse: no usable interface (up, multicast, with an address)\n");
        return false;
    }
    if (any4) t.fd4 = openSocket(AF_INET);
    if (any6) t.fd6 = openSocket(AF_INET6);
    if (t.fd4 < 0 && t.fd6 < 0) {
        fprintf(stderr, "veskmdns-browse: socket: %s\n", strerror(errno));
        return false;
    }
    return true;
}

void closeTransport(Transport &t) {
    if (t.fd4 >= 0) close(t.fd4);
    if (t.fd6 >= 0) close(t.fd6);
    t.fd4 = t.fd6 = -1;
}

bool sendToAll(Transport &t, const uint8_t *data, size_t len) {
    bool sent = false;
    for (int i = 0; i < t.numInterfaces; i++) {
        const Transport::Interface &itf = t.interfaces[i];
        if (itf.ipv4 && t.fd4 >= 0) sent |= send4(t.fd4, itf.index, data, len);
        if (itf.ipv6 && t.fd6 >= 0) sent |= send6(t.fd6, itf.index, data, len);
    }
    return sent;
}

long receiveReply(Transport &t, uint8_t *buf, size_t capacity, Micros deadline) {
    pollfd fds[2] = {{t.fd4, POLLIN, 0}, {t.fd6, POLLIN, 0}};
    for (;;) {
        Micros now = monotonicMicros();
        if (now >= deadline) return 0;
        int ms = static_cast<int>((deadline - now + 999) / 1000);
        int n = poll(fds, 2, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        for (pollfd &p : fds) {
            if (p.fd < 0 || !(p.revents & POLLIN)) continue;
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t got = recvfrom(p.fd, buf, capacity, 0, reinterpret_cast<sockaddr *>(&from),
                                   &fromLen);
            // Replies come from the mDNS port (RFC 6762 6.7); anything else is not one.
            if (got > 0 && sourcePort(from) == kMdnsPort) return got;
        }
    }
}

}  // namespace browse
