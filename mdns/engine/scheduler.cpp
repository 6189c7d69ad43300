// The response scheduler (RFC 6762 6, 7.2): multicast answers that wait
// for their time, sent together when it comes; the table of truncated
// queries whose continuation packets are awaited; the once-a-second limit
// on multicast NSEC answers and enumeration PTRs.
#include <initializer_list>

#include "engine/engine.h"
#include "wire/constants.h"
#include "wire/name.h"

namespace mdns {

namespace {
constexpr Time kTruncatedWait = 500 * kMs;  // RFC 6762 7.2: continuations within 400-500 ms
}  // namespace

void Engine::scheduleMulticast(Record &r, int slot, uint8_t family, Millis due, Time now,
                               TruncatedQuery *owner) {
    if (owner && owner->owedCount < limits::kTruncatedAnswers)
        owner->owed[owner->owedCount++] = &r;
    else
        r.sharedMask |= uint16_t(1u << slot);
    // One time per slot: an answer due on the other family already goes
    // at the earlier of the two.
    IfTimes &t = r.at(slot);
    if (!(r.pendingMask & familyBits(slot, 0)) || !notAfter(t.due, due)) t.due = due;
    r.pendingMask |= familyBits(slot, family);
    if (!r.queued) {
        r.queued = true;
        r.pendingNext = nullptr;
        *pendingTail_ = &r;
        pendingTail_ = &r.pendingNext;
    }
    schedule(now + Time(int32_t(t.due - millis(now))) * kMs);
}

void Engine::unqueue(const Record *first, const Record *last) {
    auto lo = uintptr_t(first), hi = uintptr_t(last);
    for (auto &t : truncated_)
        for (int i = t.owedCount; i-- > 0;)
            if (uintptr_t(t.owed[i]) >= lo && uintptr_t(t.owed[i]) <= hi) t.owed[i] = t.owed[--t.owedCount];
    Record **p = &pending_;
    while (Record *r = *p) {
        if (uintptr_t(r) >= lo && uintptr_t(r) <= hi) {
            r->queued = false;
            r->pendingMask = 0;
            *p = r->pendingNext;
        } else {
            p = &r->pendingNext;
        }
    }
    pendingTail_ = p;
}

// Multicast answers whose time has come, on each slot in as few packets as
// they need, with their additional records: those due on both address
// families together, then those due on one alone. Only the records with
// answers scheduled are looked at; those with none left leave the list.
void Engine::flushPending(Time now) {
    if (pending_ == nullptr) return;
    Millis nowMs = millis(now);
    Time next = kNever;
    for (int slot = 0; slot < kMaxInterfaces; slot++) {
        if (!slots_[slot].used) continue;
        for (uint8_t family : {0, 4, 6}) {
            uint32_t gen = nextGen();
            Destination d = multicastTo(slot, family);
            wire::Packetizer p = packetizer(d);
            bool any = false;
            uint32_t bits = familyBits(slot, family);
            for (Record *r = pending_; r; r = r->pendingNext) {
                if ((r->pendingMask & familyBits(slot, 0)) != bits) continue;
                IfTimes &t = r->at(slot);
                if (!notAfter(t.due, nowMs)) {
                    Time at = now + Time(int32_t(t.due - nowMs)) * kMs;
                    if (at < next) next = at;
                    continue;
                }
                r->pendingMask &= ~bits;
                if (!live(*r, slot)) continue;
                r->mark = gen;
                any = true;
                addRecord(p, wire::Section::Answer, *r, d, now);
            }
            for (Record *r = pending_; any && r; r = r->pendingNext)
                if (r->mark == gen) addAdditionals(p, *r, d, now, false, gen);
            p.flush();
        }
    }
    Record **p = &pending_;
    while (Record *r = *p) {
        if (r->pendingMask != 0) {
            p = &r->pendingNext;
        } else {
            r->queued = false;
            *p = r->pendingNext;
        }
    }
    pendingTail_ = p;
    schedule(next);
}

// True when a record of the name without a send time of its own (an NSEC,
// or a type's enumeration PTR, by the type name) went out by multicast on
// the slot within the last second; otherwise notes that one goes out now.
bool Engine::rateLimited(int slot, const uint8_t *name, Time now) {
    uint32_t hash = wire::nameHash(name);
    Millis nowMs = millis(now);
    SharedSent *use = &sharedSent_[0];
    for (auto &e : sharedSent_) {
        if (e.slot == slot && e.hash == hash) {
            if (!notAfter(e.at + kRateLimitMs, nowMs)) return true;
            use = &e;
            break;
        }
        if (use->slot >= 0 && (e.slot < 0 || int32_t(nowMs - e.at) > int32_t(nowMs - use->at)))
            use = &e;
    }
    *use = {hash, slot, nowMs};
    return false;
}

void Engine::forgetSent(int slot, const uint8_t *name) {
    uint32_t hash = wire::nameHash(name);
    for (auto &e : sharedSent_)
        if (e.slot == slot && e.hash == hash) e.slot = -1;
}

Engine::TruncatedQuery *Engine::truncatedFrom(int slot, const Endpoint &src, Time now) {
    for (auto &t : truncated_)
        if (t.used && t.slot == slot && t.src.port == src.port && sameAddress(t.src.addr, src.addr)) {
            if (t.until >= now) return &t;
            release(t);
        }
    return nullptr;
}

// The entry goes, its wait over or its room taken: what it was owed is owed
// to the link from now on, so no other querier's known answers cancel it.
void Engine::release(TruncatedQuery &t) {
    for (int i = 0; i < t.owedCount; i++) t.owed[i]->sharedMask |= uint16_t(1u << t.slot);
    t.owedCount = 0;
    t.used = false;
}

// The entry of a truncated query we owe answers (RFC 6762 7.2): the source's
// own, another of its address (one per host), a free one or the oldest.
Engine::TruncatedQuery &Engine::noteTruncated(int slot, const Endpoint &src, Time now) {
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
void Engine::takeBack(TruncatedQuery &t, Record &r) {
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
