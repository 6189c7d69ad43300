// The advertising server: registers every service entry with the mDNS core,
// keeps it advertised, and starts the core again when the host gains an IPv4
// address.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "globals.h"

// Creates the registration thread. Returns 1 once it is created; a thread
// that cannot be created stops the process through an assertion.
VESK_EXPORT int Server_start(void);

// Asks the server to stop and returns once the registration thread and the
// address-change detector have ended and the core is shut down.
VESK_EXPORT void Server_stop(void);

// One IPv4 address of the host in a datagram from the kernel's routing
// socket: an IFA_LOCAL attribute of four bytes in an RTM_NEWADDR or
// RTM_DELADDR message.
struct AddressEvent {
    bool added;        // RTM_NEWADDR (an address added or renewed), else RTM_DELADDR
    bool dump;         // in the answer to a dump request (NLM_F_MULTI), not a change
    uint32_t ifIndex;  // the message's ifa_index
    uint32_t address;  // the attribute's four bytes, as they lie
};
typedef bool AddressVisitor(void *context, const AddressEvent &event);

// Walks one datagram (netlink(7), rtnetlink(7)) up to its end or an
// NLMSG_DONE message and hands each address in it to visit, in order.
// Returns whether any call of visit returned true.
bool ipChangeDatagramWalk(const uint8_t *data, long length, AddressVisitor *visit,
                          void *context);
