// Received responses checked for conflicts with our unique records (RFC
// 6762 9), and the count of conflicts that slows probing down (8.1).
#include "engine/conflicts.h"

#include <cstddef>

#include "records/labels.h"
#include "wire/constants.h"
#include "wire/name.h"

namespace mdns {

namespace {
constexpr Time kConflictWindow = 10 * kSecond;  // RFC 6762 8.1: 15 within 10 s
}  // namespace

void Conflicts::init(const char *hostLabel) {
    makeHostLabel(hostLabel, *c_.random, hostBase_);
    wire::joinName(c_.hostName, hostBase_, wire::kLocalName);
}

// A record of one of our unique names, of a type we publish there, with
// other data than every record of ours of that name and type on any
// interface: someone else claims the name. Our own records coming back, also
// through another interface on the same link, always match. So do those
// that named a host name we held before a rename (the names we lost are
// among those seen claimed) and come from one of our addresses (`own`):
// older than the ring of sent packets remembers, but still ours. A service
// kept to one interface has no claim on the other links.
Group *Conflicts::check(int slot, const wire::RecordView &rv, bool own) {
    if (rv.ttl == 0) return nullptr;
    if (c_.advertise && c_.hostGroup.claimed() &&
        (rv.type == wire::kTypeA || rv.type == wire::kTypeAAAA) &&
        wire::sameName(rv.name, c_.hostName)) {
        for (Record *r = c_.store.find(c_.hostName); r; r = r->next)
            if (r->type == rv.type && sameRdata(*r, rv)) return nullptr;
        return &c_.hostGroup;
    }
    Record *next = nullptr;
    for (Record *r = c_.store.find(rv.name); r; r = next) {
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
            c_.store.remove(*r);
        } else if ((r->type == wire::kTypeSRV || r->type == wire::kTypeTXT) &&
                   c_.servesSlot(*r->group, slot) &&
                   !(own && r->type == wire::kTypeSRV && seenClaimed(rv.rdata + 6))) {
            return r->group;
        }
    }
    return nullptr;
}

void Conflicts::count(Time now) {
    times_[timesNext_] = now;
    timesNext_ = uint8_t((timesNext_ + 1) % limits::kConflictBurst);
    if (counted_ < limits::kConflictBurst) counted_++;
    if (burst(now)) burstUntil_ = now + kConflictWindow;
}

bool Conflicts::burst(Time now) const {
    // The ring holds the last 15 conflicts; the oldest within 10 s means 15
    // within 10 s. Once that happened, the limit holds while conflicts go on
    // (each one extends it), so a peer claiming every name cannot win a new
    // burst of quick attempts each time the old ones leave the window.
    return (counted_ == limits::kConflictBurst && times_[timesNext_] > now - kConflictWindow) ||
           now < burstUntil_;
}

}  // namespace mdns
