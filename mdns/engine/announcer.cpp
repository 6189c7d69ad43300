// Announcements (RFC 6762 8.3) and goodbyes (10.1).
#include "engine/engine.h"
#include "engine/lookup.h"
#include "wire/constants.h"

namespace mdns {

namespace {
constexpr uint32_t kGoodbyeTtl = 0;
}  // namespace

// A service's records on a slot, the enumeration PTR with `withEnum`; the
// SRV only where the host name it points at is won.
void Engine::addServiceRecords(wire::Packetizer &p, Service &s, bool withEnum,
                               const Destination &d, Time now, uint32_t ttl) {
    for (Record *r : s.records())
        if ((r != &s.enumPtr || withEnum) && (r != &s.srv || live(*r, d.slot)))
            addRecord(p, wire::Section::Answer, *r, d, now, false, ttl);
}

void Engine::addAddressRecords(wire::Packetizer &p, HostAddress &a, const Destination &d,
                               Time now, uint32_t ttl) {
    addRecord(p, wire::Section::Answer, a.forward, d, now, false, ttl);
    if (a.reverseLive()) addRecord(p, wire::Section::Answer, a.reverse, d, now, false, ttl);
}

// The announcements of the groups due (RFC 6762 8.3), or with `goodbye`
// the goodbyes of every group in use (10.1): on every slot where they are
// won, in as few packets as it takes, the enumeration PTR once per type.
void Engine::announce(Time now, bool goodbye) {
    auto due = [&](const Group &g) {
        return g.timerAt == TimeQueue::kTaken && g.phase == Phase::Announcing && g.nextAt <= now;
    };
    bool any = goodbye || (advertise_ && due(hostGroup_));
    for (Group *g = timers_.taken(); g && !any; g = g->timerNext) any = due(*g);
    if (!any) return;
    uint32_t ttl = goodbye ? kGoodbyeTtl : UINT32_MAX;
    auto take = [&](const Group &g, int slot) { return g.answeringOn(slot) && (goodbye || due(g)); };
    for (int slot = 0; slot < kMaxInterfaces; slot++) {
        if (!slots_[slot].used) continue;
        Destination d = multicastTo(slot);
        d.fold = !goodbye;
        wire::Packetizer p = packetizer(d);
        if (advertise_ && take(hostGroup_, slot))
            for (auto &a : slots_[slot].addrs())
                if (a.used) addAddressRecords(p, a, d, now, ttl);
        // The services due are among those the run took; for the goodbyes
        // exit() takes every service.
        announcedTypes_.clear();
        for (Group *g = timers_.taken(); g; g = g->timerNext)
            if (Service *s = serviceOfGroup(*g); s && take(*g, slot) && serviceOnSlot(*s, slot))
                addServiceRecords(p, *s, announcedTypes_.firstOf(s), d, now, ttl);
        p.flush();
    }
    announcedTypes_.clear();  // it holds no pointer into a service's storage past this call
    if (goodbye) return;
    auto step = [&](Group &g) {
        if (!due(g)) return;
        // At least two announcements one second apart (RFC 6762 8.3).
        if (--g.announcesLeft == 0) {
            setPhase(g, Phase::Established);
            setTimer(g, kNever);
        } else {
            setTimer(g, now + kSecond);
        }
    };
    for (Group *g = timers_.taken(); g; g = g->timerNext) step(*g);
}

// Is another answering service of the same type left on the slot? Then the
// shared enumeration PTR must stay in caches. The type's PTRs are those of
// its services.
bool Engine::typeStillServed(const Service &gone, int slot) {
    for (Record *r = store_.find(gone.ptr.name, gone.ptr.hash); r; r = r->next)
        if (r != &gone.ptr && r->group->answering() && servesSlot(*r->group, slot)) return true;
    return false;
}

void Engine::sendGoodbyes(Service *s, Time now) {
    for (int slot = 0; slot < kMaxInterfaces; slot++) {
        if (!slots_[slot].used || !serviceOnSlot(*s, slot)) continue;
        Destination d = multicastTo(slot);
        wire::Packetizer p = packetizer(d);
        addServiceRecords(p, *s, !typeStillServed(*s, slot), d, now, kGoodbyeTtl);
        p.flush();
    }
    for (Record *r : s->records()) clearRecordState(*r);
}

void Engine::sendAddressGoodbyes(int slot, HostAddress &a, Time now) {
    if (!advertise_ || !hostGroup_.answering()) return;
    Destination d = multicastTo(slot);
    wire::Packetizer p = packetizer(d);
    addAddressRecords(p, a, d, now, kGoodbyeTtl);
    p.flush();
}

}  // namespace mdns
