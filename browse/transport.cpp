#include "transport.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "posix/sockets.h"

namespace browse {
namespace {

using mdns::Endpoint;
using mdns::posix::kMdnsPort;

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

int openSocket(int family) {
    int fd = socket(family == 4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int ttl = 255, loop = 1, on = 1;  // RFC 6762 11; loop so a responder on this host hears us
    if (family == 4) {
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
    }
    return fd;
}

Endpoint group(int family) {
    Endpoint e;
    e.port = kMdnsPort;
    e.addr.family = uint8_t(family);
    if (family == 4) {
        const uint8_t v4[] = {224, 0, 0, 251};
        memcpy(e.addr.bytes, v4, 4);
    } else {
        const uint8_t v6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
        memcpy(e.addr.bytes, v6, 16);
    }
    return e;
}

}  // namespace

Micros monotonicMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Micros>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool openTransport(Transport &t, const char *wanted) {
    if (!mdns::posix::readInterfaces(t.interfaces)) {
        fprintf(stderr, "veskmdns-browse: cannot read the interfaces: %s\n", strerror(errno));
        return false;
    }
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
    for (int i = 0; i < t.interfaces.count; i++) {
        const mdns::InterfaceConfig &itf = t.interfaces.ifs[i];
        if (itf.ipv4 && t.fd4 >= 0)
            sent |= mdns::posix::sendOn(t.fd4, 4, itf.index, group(4), data, len);
        if (itf.ipv6 && t.fd6 >= 0)
            sent |= mdns::posix::sendOn(t.fd6, 6, itf.index, group(6), data, len);
    }
    return sent;
}

long receiveReply(Transport &t, uint8_t *buf, size_t capacity, Micros deadline) {
    pollfd fds[2] = {{t.fd4, POLLIN, 0}, {t.fd6, POLLIN, 0}};
    for (;;) {
        Micros now = monotonicMicros();
        if (now >= deadline) return 0;
        int n = poll(fds, 2, static_cast<int>((deadline - now + 999) / 1000));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        for (pollfd &p : fds) {
            mdns::posix::Received got;
            if (p.fd < 0 || !(p.revents & POLLIN) || !mdns::posix::receiveOne(p.fd, buf, capacity, got))
                continue;
            // Replies come from the mDNS port (RFC 6762 6.7); anything else is not one.
            if (got.len > 0 && got.src.port == kMdnsPort) return static_cast<long>(got.len);
        }
    }
}

}  // namespace browse
