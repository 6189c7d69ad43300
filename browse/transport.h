// The sockets of one run: an IPv4 and an IPv6 UDP socket on an ephemeral
// port. Queries go to the mDNS groups on every chosen interface; replies come
// back by unicast (RFC 6762 6.7), so nothing needs port 5353 and the tool runs
// beside a responder on the same host. Interfaces, per-interface sending and
// receiving come from the core's POSIX layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plan.h"
#include "posix/interfaces.h"

namespace browse {

struct Transport {
    int fd4 = -1;
    int fd6 = -1;
    mdns::posix::InterfaceList interfaces;
};

// Opens the sockets for the named interface, or for every interface the
// responder itself would use (up, multicast-capable, with an address). False,
// with a message on stderr, when there is none or no socket opens.
bool openTransport(Transport &t, const char *interfaceName);
void closeTransport(Transport &t);

// Sends the packet to 224.0.0.251 and ff02::fb port 5353 on each interface,
// in each family it has an address in. False when nothing could be sent.
bool sendToAll(Transport &t, const uint8_t *data, size_t len);

// Waits until deadline for one reply from port 5353. Returns its length, 0
// when the deadline passed, -1 on a socket error.
long receiveReply(Transport &t, uint8_t *buf, size_t capacity, Micros deadline);

Micros monotonicMicros();

}  // namespace browse
