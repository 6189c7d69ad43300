// Announcements (RFC 6762 8.3) and goodbyes (10.1).
#include "engine/engine.h"
#include "engine/lookup.h"
#include "wire/constants.h"

namespace mdns {

namespace {
constexpr Time kSecond = 1000 * 1000;
constexpr uint32_t kGoodbyeTtl = 0;
}  // namespace

// The records of a service on a slot, the enumeration PTR once per type; the
// SRV only where the host name it points at is won.
void Engine::addServiceRecords(wire::Packetizer &p, Service &s, TypeSet &types,
                               const Destination &d, Time now, uint32_t ttl) {
    if (live(s.srv, d.slot)) addRecord(p, wire::Section::Answer, s.srv, d, now, false, ttl);
    addRecord(p, wire::Section::Answer, s.txtRecord, d, now, false, ttl);
    addRecord(p, wire::Section::Answer, s.ptr, d, now, false, ttl);
    if (types.firstOf(&s)) addRecord(p, wire::Section::Answer, s.enumPtr, d, now, false, ttl);
}

void Engine::runAnnouncements(Time now) {
    auto due = [&](const Group &g) { return g.phase == Phase::Announcing && g.nextAt <= now; };
    bool hostDue = advertise_ && due(hostGroup_);
    bool any = hostDue;
    for (Service *s = services_; s && !any; s = s->next) any = due(s->group);
    if (!any) return;
    for (int slot = 0; slot < kMaxInterfaces; slot++) {
        if (!slots_[slot].used) continue;
        Destination d = multicastTo(slot);
        wire::Packetizer p = packetizer(d);
        if (hostDue)
            for (auto &a : slots_[slot].addrs())
                if (a.used) {
                    addRecord(p, wire::Section::Answer, a.forward, d, now);
                    if (a.reverseLive()) addRecord(p, wire::Section::Answer, a.reverse, d, now);
                }
        TypeSet types(scratch_[0], sizeof scratch_[0]);
        for (Service *s = services_; s; s = s->next)
            if (due(s->group) && s->group.answeringOn(slot)) addServiceRecords(p, *s, types, d, now);
        p.flush();
    }
    auto step = [&](Group &g) {
        if (!due(g)) return;
        // At least two announcements one second apart (RFC 6762 8.3).
        if (--g.announcesLeft == 0) {
            g.phase = Phase::Established;
            g.nextAt = kNever;
        } else {
            g.nextAt = now + kSecond;
            schedule(g.nextAt);
        }
    };
    if (hostDue) step(hostGroup_);
    for (Service *s = services_; s; s = s->next) step(s->group);
}

// Is another answering service of the same type left on the slot? Then the
// shared enumeration PTR must stay in caches.
bool Engine::typeStillServed(const Service &gone, int slot) {
    for (Service *s = typeIndex_[gone.typeHash % limits::kIndexBuckets]; s; s = s->typeChain)
        if (s != &gone && s->group.answering() && serviceOnSlot(*s, slot) &&
            wire::sameName(s->typeName, gone.typeName))
            return true;
    return false;
}

void Engine::sendGoodbyes(Service *s, Time now) {
    for (int slot = 0; slot < kMaxInterfaces; slot++) {
        if (!slots_[slot].used || !serviceOnSlot(*s, slot)) continue;
        Destination d = multicastTo(slot);
        wire::Packetizer p = packetizer(d);
        addRecord(p, wire::Section::Answer, s->srv, d, now, false, kGoodbyeTtl);
        addRecord(p, wire::Section::Answer, s->txtRecord, d, now, false, kGoodbyeTtl);
        addRecord(p, wire::Section::Answer, s->ptr, d, now, false, kGoodbyeTtl);
        if (!typeStillServed(*s, slot))
            addRecord(p, wire::Section::Answer, s->enumPtr, d, now, false, kGoodbyeTtl);
        p.flush();
    }
    for (Record *r : s->records) clearRecordState(*r);
}

void Engine::sendAddressGoodbyes(int slot, HostAddress &a, Time now) {
    if (!advertise_ || !hostGroup_.answering()) return;
    Destination d = multicastTo(slot);
    wire::Packetizer p = packetizer(d);
    addRecord(p, wire::Section::Answer, a.forward, d, now, false, kGoodbyeTtl);
    if (a.reverseLive()) addRecord(p, wire::Section::Answer, a.reverse, d, now, false, kGoodbyeTtl);
    p.flush();
}

// Everything published, on every slot, in as few packets as it takes.
void Engine::sendAllGoodbyes(Time now) {
    for (int slot = 0; slot < kMaxInterfaces; slot++) {
        if (!slots_[slot].used) continue;
        Destination d = multicastTo(slot);
        wire::Packetizer p = packetizer(d);
        if (advertise_ && hostGroup_.answering())
            for (auto &a : slots_[slot].addrs())
                if (a.used) {
                    addRecord(p, wire::Section::Answer, a.forward, d, now, false, kGoodbyeTtl);
                    if (a.reverseLive())
                        addRecord(p, wire::Section::Answer, a.reverse, d, now, false, kGoodbyeTtl);
                }
        TypeSet types(scratch_[0], sizeof scratch_[0]);
        for (Service *s = services_; s; s = s->next)
            if (s->group.answeringOn(slot)) addServiceRecords(p, *s, types, d, now, kGoodbyeTtl);
        p.flush();
    }
}

}  // namespace mdns
