// Packets to the sink: multicast on a slot's address families, or unicast
// to one querier; records added with the TTL and class bits the destination
// calls for; the answers that wait for their time.
#include "engine/output.h"

#include "wire/constants.h"
#include "wire/name.h"

namespace mdns {

Output::Destination Output::multicastTo(int slot, uint8_t family) {
    Destination d;
    d.out = this;
    d.slot = slot;
    d.family = family;
    return d;
}

Output::Destination Output::unicastTo(int slot, const Endpoint &dst) {
    Destination d = multicastTo(slot);
    d.multicast = false;
    d.dst = dst;
    return d;
}

void Output::emit(void *destination, const uint8_t *data, size_t len) {
    Destination &d = *static_cast<Destination *>(destination);
    Output &o = *d.out;
    const HostSlot &hs = o.c_.slots[d.slot];
    OutPacket p;
    p.ifIndex = hs.config.index;
    p.data = data;
    p.len = len;
    if (!d.multicast) {
        p.dst = d.dst;
        o.c_.sink->send(p);
        return;
    }
    p.dst.port = wire::kMdnsPort;
    o.noteSent(data, len);
    if (hs.config.ipv4 && d.family != 6) {
        p.dst.addr = kGroupV4;
        o.c_.sink->send(p);
    }
    if (hs.config.ipv6 && d.family != 4) {
        p.dst.addr = kGroupV6;
        o.c_.sink->send(p);
    }
}

wire::Packetizer Output::packetizer(Destination &d, uint16_t id) {
    return packetizer(d, c_.slots[d.slot].payload(), id);
}

wire::Packetizer Output::packetizer(Destination &d, size_t room, uint16_t id) {
    return wire::Packetizer(buf_, room, id, wire::kFlagQR | wire::kFlagAA, emit, &d);
}

// RFC 6762 6.2: a record multicast on the link within the last second is
// in the caches there already. An announcement of it due then (after a
// defence, which a probe may draw every 250 ms) is folded into that send;
// the enumeration PTR, of which every service of a type holds a copy and
// would announce it, goes out once a second whichever copy it is.
bool Output::heldBack(Record &r, const Destination &d, Time now) {
    if (d.fold && r.sentWithin(d.slot, d.family, kRateLimitMs, millis(now))) return true;
    return c_.isEnumPtr(r) && rateLimited(d.slot, r.target, now);
}

bool Output::addRecord(wire::Packetizer &p, wire::Section sec, Record &r, const Destination &d,
                       Time now, bool legacy, uint32_t ttl) {
    if (ttl == UINT32_MAX) ttl = r.ttl;
    // Left out as if sent: the caches hold it (goodbyes always go).
    if (d.multicast && ttl > 0 && heldBack(r, d, now)) return true;
    // Legacy replies: short TTLs and no cache-flush bit (RFC 6762 6.7, 10.2).
    if (legacy && ttl > wire::kLegacyTtl) ttl = wire::kLegacyTtl;
    if (!p.add(sec, recordOut(r, ttl, r.unique && !legacy))) {
        // A unicast reply is one packet and leaves out what does not fit;
        // elsewhere only a record too large for any packet fails.
        if (d.multicast) dropped++;
        return false;
    }
    if (d.multicast) {
        // In whole milliseconds rounded up, so that the limits counted from
        // it are never short of their length by the part of one.
        r.noteMulticast(d.slot, d.family, millis(now + kMs - 1));
        // An answer scheduled for it here is given now: sent again a moment
        // later it would only break the rate limit (RFC 6762 6.2).
        if (ttl > 0) {
            r.pendingMask &= ~familyBits(d.slot, d.family);
            r.sharedMask &= uint16_t(~(1u << d.slot));
        }
    }
    return true;
}

// Generations come in pairs: one marks the answer section, the next the
// additional section (Record::mark).
uint32_t Output::nextGen() {
    gen_ += 2;
    if (gen_ == 0) gen_ = 2;
    return gen_;
}

uint32_t packetHash(const uint8_t *data, size_t len) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < len; i++) h = (h ^ data[i]) * 16777619u;
    return h ? h : 1;  // 0 marks an unused entry
}

void Output::noteSent(const uint8_t *data, size_t len) {
    sentHashes_[sentNext_] = packetHash(data, len);
    sentNext_ = (sentNext_ + 1) % limits::kSentPacketsRemembered;
}

bool Output::sentByUs(const uint8_t *data, size_t len) const {
    uint32_t h = packetHash(data, len);
    for (uint32_t s : sentHashes_)
        if (s == h) return true;
    return false;
}

bool Output::rateLimited(int slot, const uint8_t *name, Time now) {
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

void Output::forgetSent(int slot, const uint8_t *name) {
    uint32_t hash = wire::nameHash(name);
    for (auto &e : sharedSent_)
        if (e.slot == slot && e.hash == hash) e.slot = -1;
}

void Output::schedule(Record &r, int slot, uint8_t family, Millis due, Time now, bool shared) {
    if (shared) r.sharedMask |= uint16_t(1u << slot);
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
    Time at = now + Time(int32_t(t.due - millis(now))) * kMs;
    if (at < c_.timers.answersAt) c_.timers.answersAt = at;
}

void Output::prunePending() {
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
}

void Output::unqueue(const Record *first, const Record *last) {
    auto lo = uintptr_t(first), hi = uintptr_t(last);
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

}  // namespace mdns
