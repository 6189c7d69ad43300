// The groups the engine probes, announces and defends (records/group.h):
// whose each one is, its name, the links it is published on and the records
// a probe proposes for it.
#include <cstddef>

#include "engine/engine.h"

namespace mdns {

Service *Engine::serviceOfGroup(Group &g) {
    if (&g == &hostGroup_) return nullptr;
    return reinterpret_cast<Service *>(reinterpret_cast<char *>(&g) - offsetof(Service, group));
}

const uint8_t *Engine::groupName(Group &g) {
    Service *s = serviceOfGroup(g);
    return s ? s->fullName : hostName_;
}

bool Engine::groupOnSlot(Group &g, int slot) {
    Service *s = serviceOfGroup(g);
    if (s) return serviceOnSlot(*s, slot);
    for (auto &a : slots_[slot].addrs())
        if (a.used) return true;
    return false;
}

// The records a probe proposes for the group on this slot: a service's SRV
// and TXT; the host's address records and the reverse-mapping PTRs, whose
// names are unique too.
int Engine::proposedRecords(Group &g, int slot, Record **out, int cap) {
    int n = 0;
    if (Service *s = serviceOfGroup(g)) {
        out[n++] = &s->srv;
        out[n++] = &s->txtRecord;
        return n;
    }
    for (auto &a : slots_[slot].addrs())
        if (a.used && n < cap) out[n++] = &a.forward;
    for (auto &a : slots_[slot].addrs())
        if (a.reverseLive() && n < cap) out[n++] = &a.reverse;
    return n;
}

}  // namespace mdns
