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

// Walks one datagram from the kernel's routing socket (netlink(7),
// rtnetlink(7)) and tells whether an RTM_NEWADDR message in it brings an
// IPv4 address (IFA_LOCAL, four bytes) that the kernel made anew, not a
// renewal or replacement of one the host held, on an interface the core
// would use (mDNSPosixInterfaceInUse).
bool ipChangeDatagramAddsAddress(const uint8_t *data, long length);
