// Received responses, checked for conflicts with our unique records
// (RFC 6762 9) and for duplicates of answers we are about to give (7.4),
// and the renames that follow a lost name.
#include <cstddef>
#include <cstring>

#include "engine/engine.h"
#include "engine/lookup.h"
#include "wire/constants.h"
#include "wire/name.h"
#include "wire/reader.h"

namespace mdns {

namespace {
constexpr Time kConflictWindow = 10 * kSecond;  // RFC 6762 8.1: 15 within 10 s
}  // namespace

bool Engine::fromOurselves(const Endpoint &src) const {
    for (const auto &hs : slots_)
        if (hs.used)
            for (const auto &a : hs.addrs())
                if (a.used && sameAddress(a.addr.addr, src.addr)) return true;
    return false;
}

void Engine::handleResponse(int slot, const Endpoint &src, const wire::PacketIndex &pkt,
                            Time now) {
    if (src.port != wire::kMdnsPort) return;  // RFC 6762 6: not a multicast DNS response
    // Our own packet back from the link: even when our names or the host
    // name have changed since it was sent, it claims nothing against us.
    bool own = fromOurselves(src);
    if (own && sentByUs(pkt.data(), pkt.size())) return;
    wire::RecordView rv;
    for (unsigned i = 0; pkt.record(i, rv); i++) {
        if (!wire::classIN(rv.rrclass)) continue;  // another class names nothing of ours
        checkConflict(slot, rv, own, now);
        heardCopy(slot, src.addr.family, rv, now);
    }
}

// A record of one of our unique names, of a type we publish there, with
// other data than every record of ours of that name and type on any
// interface: someone else claims the name. Our own records coming back, also
// through another interface on the same link, always match. So do those
// that named a host name we held before a rename (the names we lost are
// among those seen claimed) and come from one of our addresses (`own`):
// older than the ring of sent packets remembers, but still ours. A service
// kept to one interface has no claim on the other links.
void Engine::checkConflict(int slot, const wire::RecordView &rv, bool own, Time now) {
    if (rv.ttl == 0) return;
    if (advertise_ && hostGroup_.claimed() &&
        (rv.type == wire::kTypeA || rv.type == wire::kTypeAAAA) &&
        wire::sameName(rv.name, hostName_)) {
        for (Record *r = store_.find(hostName_); r; r = r->next)
            if (r->type == rv.type && sameRdata(*r, rv)) return;
        conflict(hostGroup_, now);
        return;
    }
    Record *next = nullptr;
    for (Record *r = store_.find(rv.name); r; r = next) {
        next = r->next;
        if (!r->unique || r->type != rv.type || !r->group->claimed() || sameRdata(*r, rv)) continue;
        if (r->type == wire::kTypePTR) {
            // Another host maps one of our addresses to its name: it uses
            // the address too. Renaming our host cannot free the reverse
            // name, so we stop claiming it and keep the rest.
            if (own && seenClaimed(rv.rdata)) continue;
            auto *a = reinterpret_cast<HostAddress *>(reinterpret_cast<char *>(r) -
                                                      offsetof(HostAddress, reverse));
            a->reverseLost = true;
            store_.remove(*r);
        } else if ((r->type == wire::kTypeSRV || r->type == wire::kTypeTXT) &&
                   servesSlot(*r->group, slot) &&
                   !(own && r->type == wire::kTypeSRV && seenClaimed(rv.rdata + 6))) {
            return conflict(*r->group, now);
        }
    }
}

// A copy of one of our records from another host. With at least half our
// TTL it is the answer we were about to give (RFC 6762 7.4): ours is not
// needed. With less, a goodbye above all (10.1), forged or stale, caches
// would drop or soon expire what is still ours: it is announced again at
// once, or when the once-a-second limit allows (6.2), so a flood of them
// costs one announcement a second. Either holds for the address family it
// came over: a copy heard over IPv4 says nothing of IPv6 caches.
void Engine::heardCopy(int slot, uint8_t family, const wire::RecordView &rv, Time now) {
    uint16_t bit = uint16_t(1u << slot);
    forEachCopyOf(slot, rv, [&](Record &r) {
        if (r.type != rv.type || !sameRdata(r, rv)) return;
        if (rv.ttl >= r.ttl / 2) {
            r.pendingMask &= ~familyBits(slot, family);  // only the caches of that family have it
            return;
        }
        // The enumeration PTR may have gone out last as another service's
        // copy of it: this one goes all the same.
        if (isEnumPtr(r)) forgetSent(slot, r.target);
        Millis due = millis(now), allowed = r.at(slot).lastMulticast + kRateLimitMs;
        if ((r.sentMask & bit) && !notAfter(allowed, due)) due = allowed;
        scheduleMulticast(r, slot, family, due, now);  // where the caches heard it
    });
}

bool Engine::conflictBurst(Time now) const {
    // The ring holds the last 15 conflicts; the oldest within 10 s means 15
    // within 10 s. Once that happened, the limit holds while conflicts go on
    // (each one extends it), so a peer claiming every name cannot win a new
    // burst of quick attempts each time the old ones leave the window.
    return conflictTimes_[conflictNext_] > now - kConflictWindow || now < burstUntil_;
}

// RFC 6762 9: a record that conflicts with a name in use sends the name
// back to probing, under the same name and still answered meanwhile (as on
// a new link, 13), so one stale or forged packet costs neither the name nor
// an outage. The name is given up only when a probe of ours meets the claim
// again (a defence, or another record of it while our probes are out) or
// loses a tie-break. Records of the claim that arrive before our first
// probe of the new round is out answer nothing of ours and count for nothing.
// A name that lost too many tie-breaks in a row (`lost`) is given up at once.
void Engine::conflict(Group &g, Time now, bool lost) {
    if (!lost && g.phase == Phase::Probing && g.reprobe && g.probesSent == 0) return;
    conflictTimes_[conflictNext_] = now;
    conflictNext_ = (conflictNext_ + 1) % limits::kConflictBurst;
    if (conflictBurst(now)) burstUntil_ = now + kConflictWindow;
    if (g.phase == Phase::Announcing || g.phase == Phase::Established) {
        startProbing(g, now, false);
        g.reprobe = g.contested = true;
        return;
    }
    noteClaimed(groupName(g));  // a later rename does not come back to it
    // The host renames itself (RFC 6762 9) and probes the new name.
    if (&g == &hostGroup_) return renameHost(now);
    Service *s = serviceOfGroup(g);
    g.phase = Phase::Conflicted;
    g.wonMask = 0;
    g.nextAt = kNever;
    for (Record *r : s->records()) clearRecordState(*r);
    raise(s, kEventConflict);
}

}  // namespace mdns
