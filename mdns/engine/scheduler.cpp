// The responder's answers that wait (RFC 6762 6, 7.2): multicast answers
// sent together when their time comes; the table of truncated queries whose
// continuation packets are awaited.
#include <initializer_list>

#include "engine/responder.h"
#include "wire/constants.h"
#include "wire/name.h"

namespace mdns {

namespace {
constexpr Time kTruncatedWait = 500 * kMs;  // RFC 6762 7.2: continuations within 400-500 ms
}  // namespace

void Responder::scheduleMulticast(Record &r, int slot, uint8_t family, Millis due, Time now,
                                  TruncatedQuery *owner) {
    bool owned = owner && owner->owedCount < limits::kTruncatedAnswers;
    if (owned) owner->owed[owner->owedCount++] = &r;
    out_.schedule(r, slot, family, due, now, !owned);
}

void Responder::unqueue(const Record *first, const Record *last) {
    auto lo = uintptr_t(first), hi = uintptr_t(last);
    for (auto &t : truncated_)
        for (int i = t.owedCount; i-- > 0;)
            if (uintptr_t(t.owed[i]) >= lo && uintptr_t(t.owed[i]) <= hi) t.owed[i] = t.owed[--t.owedCount];
}

void Responder::dropSlot(int slot) {
    for (auto &t : truncated_)
        if (t.slot == slot) release(t);
}

// Multicast answers whose time has come, on each slot in as few packets as
// they need, with their additional records: those due on both address
// families together, then those due on one alone. Only the records of the
// entries due are looked at; those still owed an answer later (on another
// slot, over the other family) go back at the earliest of them.
void Responder::flush(Time now) {
    Millis nowMs = millis(now);
    Record *taken = c_.timers.answers.takeDue(now, nowMs);
    for (int slot = 0; slot < kMaxInterfaces; slot++) {
        if (!c_.slots[slot].used) continue;
        for (uint8_t family : {0, 4, 6}) {
            uint32_t gen = out_.nextGen();
            Output::Destination d = out_.multicastTo(slot, family);
            wire::Packetizer p = out_.packetizer(d);
            bool any = false;
            uint32_t bits = familyBits(slot, family);
            for (Record *r = taken; r; r = r->pendingNext) {
                if ((r->pendingMask & familyBits(slot, 0)) != bits || !notAfter(r->at(slot).due, nowMs)) continue;
                r->pendingMask &= ~bits;
                if (!c_.live(*r, slot)) continue;
                r->mark = gen;
                any = true;
                out_.addRecord(p, wire::Section::Answer, *r, d, now);
            }
            for (Record *r = taken; any && r; r = r->pendingNext)
                if (r->mark == gen) addAdditionals(p, *r, d, now, false, gen);
            p.flush();
        }
    }
    while (Record *r = taken) {
        taken = r->pendingNext;
        r->queued = false;
        bool later = false;
        Millis due = 0;
        for (int slot = 0; r->pendingMask && slot < kMaxInterfaces; slot++) {
            if (!c_.slots[slot].used || !(r->pendingMask & familyBits(slot, 0))) continue;
            Millis t = r->at(slot).due;
            if (!later || int32_t(t - due) < 0) due = t;
            later = true;
        }
        if (later) c_.timers.answers.add(*r, due, now + Time(int32_t(due - nowMs)) * kMs);
    }
}

Responder::TruncatedQuery *Responder::truncatedFrom(int slot, const Endpoint &src, Time now) {
    for (auto &t : truncated_)
        if (t.used && t.slot == slot && t.src.port == src.port && sameAddress(t.src.addr, src.addr)) {
            if (t.until >= now) return &t;
            release(t);
        }
    return nullptr;
}

// The entry goes, its wait over or its room taken: what it was owed is owed
// to the link from now on, so no other querier's known answers cancel it.
void Responder::release(TruncatedQuery &t) {
    for (int i = 0; i < t.owedCount; i++) t.owed[i]->sharedMask |= uint16_t(1u << t.slot);
    t.owedCount = 0;
    t.used = false;
}

// The entry of a truncated query we owe answers (RFC 6762 7.2): the source's
// own, another of its address (one per host), a free one or the oldest.
Responder::TruncatedQuery &Responder::noteTruncated(int slot, const Endpoint &src, Time now) {
    TruncatedQuery *t = truncatedFrom(slot, src, now);
    for (auto &e : truncated_) {
        if (t) break;
        if (e.used && e.slot == slot && sameAddress(e.src.addr, src.addr)) t = &e;
    }
    if (t == nullptr) {
        t = &truncated_[0];
        for (auto &e : truncated_) {
            if (!e.used || e.until < now) {
                t = &e;
                break;
            }
            if (e.until < t->until) t = &e;
        }
    }
    if (t->src.port != src.port || !sameAddress(t->src.addr, src.addr)) release(*t);
    t->used = true;
    t->slot = slot;
    t->src = src;
    t->until = now + kTruncatedWait;
    return *t;
}

// A continuation of t lists r: the answer t was owed is taken back, and is
// cancelled unless the link or another truncated query is owed it too.
void Responder::takeBack(TruncatedQuery &t, Record &r) {
    uint16_t bit = uint16_t(1u << t.slot);
    bool ours = false, others = (r.sharedMask & bit) != 0;
    for (auto &e : truncated_)
        for (int i = e.owedCount; e.used && e.slot == t.slot && i-- > 0;) {
            if (e.owed[i] != &r) continue;
            if (&e == &t && !ours) {
                ours = true;
                e.owed[i] = e.owed[--e.owedCount];
            } else {
                others = true;
            }
        }
    if (ours && !others) r.pendingMask &= ~familyBits(t.slot, t.src.addr.family);
}

}  // namespace mdns
