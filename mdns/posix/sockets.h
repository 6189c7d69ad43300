// The two UDP sockets on port 5353 (RFC 6762 section 11 and 15): one IPv4,
// one IPv6, group membership per interface, sending per interface and
// learning the arrival interface of every datagram.
#pragma once

#include "types.h"
#include "wire/constants.h"

// Older C library headers lack these; the values are the kernel's.
#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif
#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace mdns::posix {

// Opens and configures the socket of one family (4 or 6); -1 on failure.
int openSocket(int family);

// Joins or leaves the family's group (224.0.0.251 / ff02::fb) on an interface.
bool setMembership(int fd, int family, uint32_t ifIndex, bool join);

// Sends one datagram out of the given interface, never waiting for room in
// the socket's send buffer. False when the kernel refused it; errno then says
// why (EAGAIN or ENOBUFS: no room at the moment).
bool sendOn(int fd, int family, uint32_t ifIndex, const Endpoint &dst, const uint8_t *data,
            size_t len);

// Whether the datagrams the kernel still holds for the socket take more than
// half of its send buffer. False when the kernel cannot say.
bool sendQueueOverHalf(int fd);

struct Received {
    Endpoint src;
    uint32_t ifIndex = 0;    // 0 when the kernel did not say
    bool multicast = false;  // sent to a group address
    size_t len = 0;
};

// Reads one waiting datagram without blocking. False when none is waiting
// (or on an error); a datagram too large for buf is read and dropped.
bool receiveOne(int fd, uint8_t *buf, size_t cap, Received &out);

}  // namespace mdns::posix
