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
    // Follow mode: sockets on port 5353 bound to the group addresses, so they
    // hear what responders multicast (announcements, goodbyes) and never a
    // unicast datagram meant for a responder on this host. IPv6 needs one per
    // interface: a link-scope group is bound with its zone.
    int group4 = -1;
    int group6[mdns::kMaxInterfaces];
    int numGroup6 = 0;
    mdns::posix::InterfaceList interfaces;
};

// Opens the sockets for the named interface, or for every interface the
// responder itself would use (up, multicast-capable, with an address), never
// loopback. False, with a message on stderr, when there is none or no socket
// opens.
bool openTransport(Transport &t, const char *interfaceName);
// Adds the group sockets of follow mode. False, with a message on stderr,
// when port 5353 cannot be shared (a responder here holds it exclusively).
bool listenToGroups(Transport &t);
void closeTransport(Transport &t);

// Sends the packet to 224.0.0.251 and ff02::fb port 5353 on each interface,
// in each family it has an address in. False when nothing could be sent.
bool sendToAll(Transport &t, const uint8_t *data, size_t len);

struct Arrival {
    uint32_t ifIndex = 0;    // 0 when the kernel did not say
    bool multicast = false;  // heard on a group socket
};

// Waits until deadline for one response from port 5353 and from the link it
// arrived on (onLink). Returns its length, 0 when the deadline passed or a
// signal came, -1 on a socket error.
long receiveReply(Transport &t, uint8_t *buf, size_t capacity, Micros deadline, Arrival &from);

// Whether a source address is on the link of an interface (RFC 6762 11): an
// IPv6 link-local address where the interface has IPv6, or an address in the
// prefix of one of the interface's own. A response from anywhere else has
// come through a router, or is forged, and is not taken.
bool onLink(const mdns::InterfaceConfig &itf, const mdns::IpAddress &src);

Micros monotonicMicros();

}  // namespace browse
