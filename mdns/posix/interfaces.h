// The system's interfaces, read from the kernel over rtnetlink.
#pragma once

#include "posix/interface_filter.h"
#include "types.h"

namespace mdns::posix {

// Interfaces the responder can use: up, multicast-capable and holding at
// least one usable address (IPv6 addresses still in duplicate-address
// detection are left out: multicast from them fails). Loopback only when no
// other interface qualifies. ipv4/ipv6 say which families have an address.
struct InterfaceList {
    int count = 0;
    // The first `count` hold interfaces; the rest are left unset rather
    // than filled with defaults nobody reads (code the static daemon need
    // not carry). Entries are written whole before they count.
    union {
        InterfaceConfig ifs[kMaxInterfaces];
    };
    InterfaceList() {}
};

// Reads the current list, of the interfaces the filter selects when one is
// given. False when the kernel could not be asked; the caller then keeps
// what it had. An interface with more addresses than its table holds keeps
// them in the order of offerAddress (engine/address_table.h), `current`
// being the list in use until now (or null).
bool readInterfaces(InterfaceList &out, const InterfaceFilter *filter = nullptr,
                    const InterfaceList *current = nullptr);

// Whether the kernel holds the link-layer address of a neighbour on an
// interface: a datagram to it leaves at once instead of waiting for address
// resolution. False when it cannot tell. `link` then holds a nonzero hash
// of that address, or is left as it was when the entry has none (as on
// links without link-layer addresses).
bool neighbourResolved(uint32_t ifIndex, const IpAddress &addr, uint32_t *link);

// A netlink socket subscribed to link and address changes (non-blocking), or
// -1. drainNotifications() empties it and tells whether anything arrived.
int openChangeSocket();
bool drainNotifications(int fd);

}  // namespace mdns::posix
