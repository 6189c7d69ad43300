// Announcements (RFC 6762 8.3) and goodbyes (10.1).
#include "engine/announcer.h"

#include "wire/constants.h"

namespace mdns {

namespace {
constexpr uint32_t kGoodbyeTtl = 0;
}  // namespace

void Announcer::start(Group &g, Time now) {
    c_.setPhase(g, Phase::Announcing);
    g.reprobe = false;
    g.announcesLeft = 2;
    c_.setTimer(g, now);
}

// A service's records on a slot, the enumeration PTR with `withEnum`; the
// SRV only where the host name it points at is won.
void Announcer::addServiceRecords(wire::Packetizer &p, Service &s, bool withEnum,
                                  const Output::Destination &d, Time now, uint32_t ttl) {
    for (Record *r : s.records())
        if ((r != &s.enumPtr || withEnum) && (r != &s.srv || c_.live(*r, d.slot)))
            out_.addRecord(p, wire::Section::Answer, *r, d, now, false, ttl);
}

void Announcer::addAddressRecords(wire::Packetizer &p, HostAddress &a, const Output::Destination &d,
                                  Time now, uint32_t ttl) {
    out_.addRecord(p, wire::Section::Answer, a.forward, d, now, false, ttl);
    if (a.reverseLive()) out_.addRecord(p, wire::Section::Answer, a.reverse, d, now, false, ttl);
}

// The announcements of the groups due (RFC 6762 8.3), or with `goodbye`
// the goodbyes of every group in use (10.1): on every slot where they are
// won, in as few packets as it takes, the enumeration PTR once per type.
void Announcer::announce(Time now, bool goodbye) {
    auto due = [&](const Group &g) {
        return g.timerAt == TimeQueue::kTaken && g.phase == Phase::Announcing && g.nextAt <= now;
    };
    bool any = goodbye || (c_.advertise && due(c_.hostGroup));
    for (Group *g = c_.timers.taken(); g && !any; g = g->timerNext) any = due(*g);
    if (!any) return;
    uint32_t ttl = goodbye ? kGoodbyeTtl : UINT32_MAX;
    auto take = [&](const Group &g, int slot) { return g.answeringOn(slot) && (goodbye || due(g)); };
    for (int slot = 0; slot < kMaxInterfaces; slot++) {
        if (!c_.slots[slot].used) continue;
        Output::Destination d = out_.multicastTo(slot);
        d.fold = !goodbye;
        wire::Packetizer p = out_.packetizer(d);
        if (c_.advertise && take(c_.hostGroup, slot))
            for (auto &a : c_.slots[slot].addrs())
                if (a.used) addAddressRecords(p, a, d, now, ttl);
        // The services due are among those the run took; for the goodbyes
        // exit() takes every service.
        types_.clear();
        for (Group *g = c_.timers.taken(); g; g = g->timerNext)
            if (Service *s = c_.serviceOf(*g); s && take(*g, slot) && c_.servesSlot(*g, slot))
                addServiceRecords(p, *s, types_.firstOf(s), d, now, ttl);
        p.flush();
    }
    types_.clear();  // it holds no pointer into a service's storage past this call
    if (goodbye) return;
    auto step = [&](Group &g) {
        if (!due(g)) return;
        // At least two announcements one second apart (RFC 6762 8.3).
        if (--g.announcesLeft == 0) {
            c_.setPhase(g, Phase::Established);
            c_.setTimer(g, kNever);
        } else {
            c_.setTimer(g, now + kSecond);
        }
    };
    for (Group *g = c_.timers.taken(); g; g = g->timerNext) step(*g);
}

// Is another answering service of the same type left on the slot? Then the
// shared enumeration PTR must stay in caches. The type's PTRs are those of
// its services.
bool Announcer::typeStillServed(const Service &gone, int slot) {
    for (Record *r = c_.store.find(gone.ptr.name, gone.ptr.hash); r; r = r->next)
        if (r != &gone.ptr && r->group->answering() && c_.servesSlot(*r->group, slot)) return true;
    return false;
}

void Announcer::goodbyes(Service &s, Time now) {
    for (int slot = 0; slot < kMaxInterfaces; slot++) {
        if (!c_.slots[slot].used || !c_.servesSlot(s.group, slot)) continue;
        Output::Destination d = out_.multicastTo(slot);
        wire::Packetizer p = out_.packetizer(d);
        addServiceRecords(p, s, !typeStillServed(s, slot), d, now, kGoodbyeTtl);
        p.flush();
    }
    for (Record *r : s.records()) clearRecordState(*r);
}

void Announcer::addressGoodbyes(int slot, HostAddress &a, Time now) {
    if (!c_.advertise || !c_.hostGroup.answering()) return;
    Output::Destination d = out_.multicastTo(slot);
    wire::Packetizer p = out_.packetizer(d);
    addAddressRecords(p, a, d, now, kGoodbyeTtl);
    p.flush();
}

}  // namespace mdns
