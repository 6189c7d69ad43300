// Reading what a crowd of engines did on one link from the link's log: the
// rounds of probing each one began, the host names each one held on an
// interface and when, the records it sent that name a host it did not hold,
// and the records it multicast again too soon.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "link.h"

namespace fakes {

// "label.local.": a host name, not a service instance or reverse name.
bool isHostName(const std::string &name);

// Rounds of probing a node began for the names that `match` accepts. A round
// starts with a name's first probe, the one whose question asks for a
// unicast reply (RFC 6762 8.1); a lost tie-break or a rename starts another.
int probeRounds(const Link &link, int node, const std::function<bool(const std::string &)> &match);

// A host name a node held on an interface, from 250 ms after its third probe
// there until the node began probing another host name there, or the same
// one before it was held (probing a held name again keeps it held).
struct HostHeld {
    std::string name;
    Time from = 0, until = mdns::kNever;
};
std::vector<HostHeld> hostsHeld(const Link &link, int node, uint32_t ifIndex);

// Live records in the nodes' responses (answers and additional records) that
// name a host name the node did not hold on that interface when it sent
// them: an SRV target, an address record's owner, a reverse-mapping PTR's
// target. One readable line each.
std::vector<std::string> recordsForHostsNotHeld(const Link &link);

// Answers the nodes multicast again on the same interface and address family
// too soon after the last time (RFC 6762 6.2): within 250 ms, or within a
// second unless in answer to a probe of the record's name that another node
// sent since the last time (or up to `slack` before it, the most a packet
// may take to arrive). Goodbyes apart. One readable line each.
std::vector<std::string> repeatedMulticasts(const Link &link, Time slack = 0);

}  // namespace fakes
