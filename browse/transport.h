// The sockets of one run: an IPv4 and an IPv6 UDP socket on an ephemeral
// port. Queries go to the mDNS groups on every chosen interface; replies come
// back by unicast (RFC 6762 6.7), so nothing needs port 5353 and the tool runs
// beside a responder on the same host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <net/if.h>

#include "plan.h"

namespace browse {

constexpr int kMaxInterfaces = 16;

struct Transport {
    int fd4 = -1;
    int fd6 = -1;
    int numInterfaces = 0;
    struct Interface {
        unsigned index;
        bool ipv4, ipv6;
        char name[IF_NAMESIZE];
    } interfaces[kMaxInterfaces];
};

// Opens the sockets and finds the interfaces: the named one, or every one
// that is up, multicast-capable and not loopback, with an IPv4 or IPv6
// link-local address. False, with a message on stderr, when none can be used.
bool openTransport(Transport &t, const char *interfaceName);
void closeTransport(Transport &t);

// Sends the packet to 224.0.0.251 and ff02::fb port 5353 on each interface.
// False only when nothing could be sent at all.
bool sendToAll(Transport &t, const uint8_t *data, size_t len);

// Waits until deadline for one reply from port 5353. Returns its length, 0
// when the deadline passed, -1 on a socket error.
long receiveReply(Transport &t, uint8_t *buf, size_t capacity, Micros deadline);

Micros monotonicMicros();

}  // namespace browse
