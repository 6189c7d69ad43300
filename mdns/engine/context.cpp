// The groups the parts probe, announce and defend (records/group.h): whose
// each one is, its name, the links it is published on, the records a probe
// proposes for it, its place in the time queue and its phase; the records
// of the host and the services into the store and out of it.
#include "engine/context.h"

#include <cstddef>

#include "wire/name.h"

namespace mdns {

int Context::slotOf(uint32_t ifIndex) const {
    for (int i = 0; i < kMaxInterfaces; i++)
        if (slots[i].used && slots[i].config.index == ifIndex) return i;
    return -1;
}

Service *Context::serviceOf(Group &g) {
    if (&g == &hostGroup) return nullptr;
    return reinterpret_cast<Service *>(reinterpret_cast<char *>(&g) - offsetof(Service, group));
}

const uint8_t *Context::groupName(Group &g) {
    Service *s = serviceOf(g);
    return s ? s->fullName : hostName;
}

bool Context::groupOnSlot(Group &g, int slot) {
    if (serviceOf(g)) return servesSlot(g, slot);
    for (auto &a : slots[slot].addrs())
        if (a.used) return true;
    return false;
}

// A service's SRV and TXT; the host's address records and the
// reverse-mapping PTRs, whose names are unique too.
int Context::proposedRecords(Group &g, int slot, Record **out, int cap) {
    int n = 0;
    if (Service *s = serviceOf(g)) {
        out[n++] = &s->srv;
        out[n++] = &s->txtRecord;
        return n;
    }
    for (auto &a : slots[slot].addrs())
        if (a.used && n < cap) out[n++] = &a.forward;
    for (auto &a : slots[slot].addrs())
        if (a.reverseLive() && n < cap) out[n++] = &a.reverse;
    return n;
}

// The host first among groups due together, as it probes and announces
// first.
void Context::setTimer(Group &g, Time t) {
    g.nextAt = t;
    if (g.timerAt == TimeQueue::kTaken) return;
    timers.remove(g);
    if (t != kNever) timers.add(g, t, &g == &hostGroup);
}

// The groups the run took, each back in the queue at its next probe or
// announcement.
void Context::requeueTaken() {
    while (Group *g = timers.taken()) {
        timers.remove(*g);
        if ((g->phase == Phase::Probing || g->phase == Phase::Announcing) && g->nextAt != kNever)
            timers.add(*g, g->nextAt, g == &hostGroup);
    }
}

void Context::setPhase(Group &g, Phase p) {
    probing += (p == Phase::Probing) - (g.phase == Phase::Probing);
    g.phase = p;
}

// A service with an event joins the end of the list.
void Context::raise(Service *s, uint8_t event) {
    if (s->events & event) return;
    if (s->events == 0) {
        s->eventNext = nullptr;
        (eventsTail ? eventsTail->eventNext : events) = s;
        eventsTail = s;
    }
    s->events |= event;
}

// The SRV before the TXT (the store puts the newest first). The
// enumeration PTR joins the run of the type's others behind the one of the
// newest service of the type (its PTR is the type's first), the run's last:
// the run keeps the order of registration, and a walk gives the copy of the
// first service that answers.
void Context::storeService(Service &s) {
    store.add(s.txtRecord);
    store.add(s.srv);
    Record *same = nullptr;
    if (s.ptr.link == nullptr) {
        for (Record *r = store.find(s.ptr.name, wire::nameHash(s.ptr.name)); r && !same; r = r->next)
            if (Service *o = r->group ? serviceOf(*r->group) : nullptr; o && r == &o->ptr)
                same = &o->enumPtr;
        store.add(s.ptr);
        same ? store.addCopy(s.enumPtr, *same) : store.add(s.enumPtr);
        for (unsigned i = 0; i < s.numSubtypes; i++) store.add(s.subtype(i).ptr);
    }
}

void Context::storeHostAddress(HostAddress &a) {
    if (!advertise) return;
    if (!a.forward.link) store.add(a.forward);
    if (!a.reverseLost && !a.reverse.link) store.add(a.reverse);
}

void Context::unstoreHostAddress(HostAddress &a) {
    store.remove(a.forward);
    store.remove(a.reverse);
}

// The records of an instance name are its SRV and TXT.
Group *Context::ownerOf(const uint8_t *name) {
    if (advertise && wire::sameName(name, hostName)) return &hostGroup;
    for (Record *r = store.find(name); r; r = r->next)
        if (r->type == wire::kTypeSRV || r->type == wire::kTypeTXT) return r->group;
    return nullptr;
}

bool Context::fromOurselves(const Endpoint &src) const {
    for (const auto &hs : slots)
        if (hs.used)
            for (const auto &a : hs.addrs())
                if (a.used && sameAddress(a.addr.addr, src.addr)) return true;
    return false;
}

}  // namespace mdns
