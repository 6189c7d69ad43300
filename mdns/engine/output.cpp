// Packets to the sink: multicast on a slot's address families, or unicast
// to one querier; records added with the TTL and class bits the destination
// calls for.
#include <cstring>

#include "engine/engine.h"
#include "wire/constants.h"

namespace mdns {

namespace {


}  // namespace

// The clock is never negative (the monotonic clock, or a virtual one from 0).
Millis Engine::millis(Time now) { return Millis(divide(now, kMs).quot); }

Engine::Destination Engine::multicastTo(int slot, uint8_t family) {
    Destination d;
    d.engine = this;
    d.slot = slot;
    d.multicast = true;
    d.family = family;
    return d;
}

void Engine::emitPacket(void *ctx, const uint8_t *data, size_t len) {
    Destination &d = *static_cast<Destination *>(ctx);
    Engine &e = *d.engine;
    const HostSlot &hs = e.slots_[d.slot];
    OutPacket p;
    p.ifIndex = hs.config.index;
    p.data = data;
    p.len = len;
    if (!d.multicast) {
        p.dst = d.dst;
        e.sink_->send(p);
        return;
    }
    p.dst.port = wire::kMdnsPort;
    e.noteSent(data, len);
    if (hs.config.ipv4 && d.family != 6) {
        p.dst.addr = kGroupV4;
        e.sink_->send(p);
    }
    if (hs.config.ipv6 && d.family != 4) {
        p.dst.addr = kGroupV6;
        e.sink_->send(p);
    }
}

wire::Packetizer Engine::packetizer(Destination &d, uint16_t id) {
    return wire::Packetizer(txBuf_, slots_[d.slot].payload(), id,
                            wire::kFlagQR | wire::kFlagAA, emitPacket, &d);
}

// RFC 6762 6.2: a record multicast on the link within the last second is
// in the caches there already. An announcement of it due then (after a
// defence, which a probe may draw every 250 ms) is folded into that send;
// the enumeration PTR, of which every service of a type holds a copy and
// would announce it, goes out once a second whichever copy it is.
bool Engine::heldBack(Record &r, const Destination &d, Time now) {
    if (d.fold && (r.sentMask >> d.slot & 1) &&
        !notAfter(r.at(d.slot).lastMulticast + kRateLimitMs, millis(now)))
        return true;
    return isEnumPtr(r) && rateLimited(d.slot, r.target, now);
}

bool Engine::isEnumPtr(Record &r) {
    Service *s = serviceOfGroup(*r.group);
    return s && &r == &s->enumPtr;
}

bool Engine::addRecord(wire::Packetizer &p, wire::Section sec, Record &r, const Destination &d,
                       Time now, bool legacy, uint32_t ttl) {
    if (ttl == UINT32_MAX) ttl = r.ttl;
    // Left out as if sent: the caches hold it (goodbyes always go).
    if (d.multicast && ttl > 0 && heldBack(r, d, now)) return true;
    // Legacy replies: short TTLs and no cache-flush bit (RFC 6762 6.7, 10.2).
    if (legacy && ttl > wire::kLegacyTtl) ttl = wire::kLegacyTtl;
    if (!p.add(sec, recordOut(r, ttl, r.unique && !legacy))) {
        // A unicast reply is one packet and leaves out what does not fit;
        // elsewhere only a record too large for any packet fails.
        if (d.multicast) dropped_++;
        return false;
    }
    if (d.multicast) {
        // In whole milliseconds rounded up, so that the limits counted from
        // it are never short of their length by the part of one.
        r.at(d.slot).lastMulticast = millis(now + kMs - 1);
        r.sentMask |= uint16_t(1u << d.slot);
        // An answer scheduled for it here is given now: sent again a moment
        // later it would only break the rate limit (RFC 6762 6.2).
        if (ttl > 0) {
            r.pendingMask &= ~familyBits(d.slot, d.family);
            r.sharedMask &= uint16_t(~(1u << d.slot));
        }
    }
    return true;
}

uint32_t packetHash(const uint8_t *data, size_t len) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < len; i++) h = (h ^ data[i]) * 16777619u;
    return h ? h : 1;  // 0 marks an unused entry
}

void Engine::noteSent(const uint8_t *data, size_t len) {
    sentHashes_[sentNext_] = packetHash(data, len);
    sentNext_ = (sentNext_ + 1) % limits::kSentPacketsRemembered;
}

bool Engine::sentByUs(const uint8_t *data, size_t len) const {
    uint32_t h = packetHash(data, len);
    for (uint32_t s : sentHashes_)
        if (s == h) return true;
    return false;
}

}  // namespace mdns
