// The new name after a conflict (RFC 6762 9). Devices that come back
// together with the same factory names lose the same name together; if each
// took the next number in turn, each round would settle one of them. So a
// rename skips the numbered names seen claimed on the link while we probe,
// and after the first one the number is drawn at random from a window of
// free numbers that widens with each further conflict: the crowd spreads
// over about as many names as it has members at once. The window goes on
// widening past what the table of claims holds, so that a crowd larger than
// the table still spreads over more names than it has members.
#include "engine/conflicts.h"
#include "records/labels.h"
#include "wire/constants.h"
#include "wire/name.h"
#include "wire/reader.h"

namespace mdns {

ClaimedNames &Conflicts::claimsFor(const uint8_t *name) {
    return ClaimedNames::hostShaped(name) ? hostClaims_ : instanceClaims_;
}

void Conflicts::noteClaimed(const uint8_t *name) { claimsFor(name).note(name); }

// The records of responses, and the proposals in the Authority section of
// probes (a query's answers are only its known answers). Reverse-mapping
// and service-type names are no candidates of ours.
void Conflicts::noteClaims(const wire::PacketIndex &pkt, bool response) {
    wire::RecordView rv;
    unsigned end = response ? pkt.records() : pkt.answers() + pkt.authorities();
    for (unsigned i = response ? 0 : pkt.answers(); i < end && pkt.record(i, rv); i++)
        if (rv.ttl != 0 && rv.type != wire::kTypePTR) claimsFor(rv.name).note(rv.name, true);
}

bool Conflicts::seenClaimed(const uint8_t *name) { return claimsFor(name).has(name); }

// Neither seen claimed nor held here.
bool Conflicts::nameFree(const uint8_t *name) { return !seenClaimed(name) && c_.ownerOf(name) == nullptr; }

// The number of the next name for text (len bytes) + rest. After a
// conflict, g counts it: the first rename takes the lowest free number from
// `from` on; later ones skip a random count of free numbers from 2 on,
// within a window that grows with the renames. A candidate that is taken all
// the same (held here, or claimed under a label cut shorter to fit its
// number) moves the count on by one: the loop ends, as only the names in the
// table and those held here are taken.
uint32_t Conflicts::pickNumber(Group *g, uint32_t from, const uint8_t *text, size_t len, bool host,
                               const uint8_t *rest) {
    uint32_t skip = 0;
    const ClaimedNames &claims = host ? hostClaims_ : instanceClaims_;
    if (g && g->renames < UINT8_MAX && ++g->renames > 1) {
        uint32_t window = limits::kRenameWindowFirst;
        for (int k = 2; k < g->renames && window < limits::kRenameWindowMax; k++)
            window *= limits::kRenameWindowGrowth;
        skip = c_.random->between(0, window - 1);
        from = 2;
    }
    uint8_t label[64], name[256];
    for (;; skip++) {
        uint32_t n = claims.kthFree(text, len, rest, from, skip);
        numberedLabel(text, len, host, n, label);
        // A name too long to build is taken: the caller reports it.
        if (!wire::joinName(name, label, rest) || nameFree(name)) return n;
    }
}

// Its records and every SRV target refer to the context's hostName, so all
// follow.
void Conflicts::renameHost() {
    hostNumber_ = pickNumber(&c_.hostGroup, hostNumber_ < 2 ? 2 : hostNumber_ + 1, hostBase_ + 1,
                             hostBase_[0], true, wire::kLocalName);
    ++hostRenames_;
    uint8_t label[64];
    numberedLabel(hostBase_ + 1, hostBase_[0], true, hostNumber_, label);
    // The address records are named by hostName: out of the store while it
    // changes.
    for (auto &hs : c_.slots)
        for (auto &a : hs.addrs()) {
            c_.store.remove(a.forward);
            clearRecordState(a.forward);
            clearRecordState(a.reverse);
        }
    wire::joinName(c_.hostName, label, wire::kLocalName);
    for (auto &hs : c_.slots)
        for (auto &a : hs.addrs())
            if (a.used) c_.storeHostAddress(a);
    c_.hostGroup.probed = false;
    c_.hostGroup.wonMask = 0;
}

// Also for a twin held here (not after a conflict).
bool Conflicts::renameService(Service &s, bool afterConflict) {
    size_t base = s.fullName[0];
    uint32_t cur = labelNumber(s.fullName, false, &base);
    uint32_t n = pickNumber(afterConflict ? &s.group : nullptr, cur < 2 ? 2 : cur + 1,
                            s.fullName + 1, base, false, s.ptr.name);
    uint8_t label[64];
    numberedLabel(s.fullName + 1, base, false, n, label);
    return setServiceLabel(s, label);
}

}  // namespace mdns
