// The response scheduler (RFC 6762 6, 7.2): multicast answers that wait
// for their time, sent together when it comes; the table of truncated
// queries whose continuation packets are awaited; the once-a-second limit
// on multicast NSEC answers.
#include "engine/engine.h"
#include "wire/constants.h"
#include "wire/name.h"

namespace mdns {

namespace {
constexpr Time kTruncatedWait = 500 * kMs;  // RFC 6762 7.2: continuations within 400-500 ms
}  // namespace

void Engine::scheduleMulticast(Record &r, int slot, Millis due, Time now) {
    uint16_t bit = uint16_t(1u << slot);
    IfTimes &t = r.at(slot);
    // An answer already due no later keeps its entry; an earlier one takes a
    // new entry (the old one finds nothing due when it comes up).
    if ((r.pendingMask & bit) && notAfter(t.due, due)) return;
    t.due = due;
    r.pendingMask |= bit;
    if (!pending_.push(due, {&r, int8_t(slot)})) pendingOverflow_ = true;
    schedule(now + Time(int32_t(t.due - millis(now))) * kMs);
}

void Engine::flushPending(Time now) {
    if (pendingOverflow_)
        flushByWalk(now);
    else if (!pending_.empty())
        flushQueued(now);
    if (!pending_.empty())
        schedule(now + Time(int32_t(pending_.head().due - millis(now))) * kMs);
}

// Adds a record whose answer is due on the slot, if it still is.
bool Engine::sendPending(Record &r, int slot, Millis nowMs, uint32_t gen, wire::Packetizer &p,
                         const Destination &d, Time now) {
    uint16_t bit = uint16_t(1u << slot);
    if (!(r.pendingMask & bit) || !notAfter(r.at(slot).due, nowMs)) return false;
    r.pendingMask &= uint16_t(~bit);
    if (!live(r, slot)) return false;
    r.answerMark = gen;
    addRecord(p, wire::Section::Answer, r, d, now);
    return true;
}

// The answers due from the queue, on each slot in as few packets as they
// need, with their additional records.
void Engine::flushQueued(Time now) {
    Millis nowMs = millis(now);
    int n = 0;
    TimeQueue<PendingAnswer, limits::kPendingAnswers>::Entry e;
    while (pending_.popDue(nowMs, e)) dueNow_[n++] = e.item;
    for (int slot = 0; slot < kMaxInterfaces && n > 0; slot++) {
        if (!slots_[slot].used) continue;
        uint32_t gen = nextGen();
        Destination d = multicastTo(slot);
        wire::Packetizer p = packetizer(d);
        bool any = false;
        for (int i = 0; i < n; i++)
            if (dueNow_[i].slot == slot) any |= sendPending(*dueNow_[i].record, slot, nowMs, gen, p, d, now);
        for (int i = 0; any && i < n; i++)
            if (dueNow_[i].slot == slot && dueNow_[i].record->answerMark == gen)
                addAdditionals(p, *dueNow_[i].record, d, now, false, gen);
        p.flush();
    }
}

// The same by a walk over every record, after the queue ran full: the
// answers not yet due go back into it.
void Engine::flushByWalk(Time now) {
    pendingOverflow_ = false;
    pending_.clear();
    Millis nowMs = millis(now);
    for (int slot = 0; slot < kMaxInterfaces; slot++) {
        if (!slots_[slot].used) continue;
        uint16_t bit = uint16_t(1u << slot);
        uint32_t gen = nextGen();
        Destination d = multicastTo(slot);
        wire::Packetizer p = packetizer(d);
        bool any = false;
        forEachSlotRecord(slot, [&](Record &r) {
            if (!(r.pendingMask & bit)) return;
            if (sendPending(r, slot, nowMs, gen, p, d, now)) {
                any = true;
            } else if (r.pendingMask & bit) {
                if (!pending_.push(r.at(slot).due, {&r, int8_t(slot)})) pendingOverflow_ = true;
            }
        });
        if (any)
            forEachSlotRecord(slot, [&](Record &r) {
                if (r.answerMark == gen) addAdditionals(p, r, d, now, false, gen);
            });
        p.flush();
    }
}

// True when an NSEC for the name went out by multicast on the slot within
// the last second; otherwise notes that one goes out now.
bool Engine::negativeRateLimited(int slot, const uint8_t *name, Time now) {
    uint32_t hash = wire::nameHash(name);
    Millis nowMs = millis(now);
    NegativeSent *use = &negativesSent_[0];
    for (auto &e : negativesSent_) {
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

Engine::TruncatedQuery *Engine::truncatedFrom(int slot, const Endpoint &src, Time now) {
    for (auto &t : truncated_)
        if (t.used && t.slot == slot && t.src.port == src.port && sameAddress(t.src.addr, src.addr)) {
            if (t.until >= now) return &t;
            t.used = false;
        }
    return nullptr;
}

// Remembers a truncated query's source for its continuation packets, in a
// fixed table whose oldest entry gives way (RFC 6762 7.2).
void Engine::noteTruncated(int slot, const Endpoint &src, Time now) {
    TruncatedQuery *t = truncatedFrom(slot, src, now);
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
    t->used = true;
    t->slot = slot;
    t->src = src;
    t->until = now + kTruncatedWait;
}

}  // namespace mdns
