// Probing (RFC 6762 8.1) and simultaneous-probe tie-breaking (8.2).
#include <cstring>

#include "engine/prober.h"
#include "engine/tiebreak.h"
#include "wire/constants.h"
#include "wire/name.h"
#include "wire/reader.h"
#include "wire/writer.h"

namespace mdns {

namespace {
constexpr int kProbeCount = 3;
constexpr Time kProbeInterval = 250 * kMs;
constexpr int kProbeBatch = limits::kProbeBatch;
// A service proposes its SRV and TXT; the host an address record and a
// reverse-mapping PTR per address of the slot.
constexpr int kMaxProposed = 2 * kMaxAddressesPerInterface;
}  // namespace

void Prober::start(Group &g, Time now, bool afterLoss) {
    // A name probed again while its probes are out (a new link or address
    // meanwhile) keeps its probes 250 ms apart (RFC 6762 8.1): the new
    // round begins no sooner than the next probe of the old one was due.
    Time floor = g.phase == Phase::Probing && g.probed && g.probesSent > 0 ? g.nextAt : 0;
    c_.setPhase(g, Phase::Probing);
    // A name in use that lost a tie-break on a new link stays in use on
    // the others while it probes there again.
    g.reprobe &= afterLoss;
    if (!afterLoss) g.tieLosses = 0;
    g.probesSent = 0;
    g.announcesLeft = 0;
    Time at;
    if (conflicts_.burst(now)) {
        at = now + 5 * kSecond;  // RFC 6762 8.1: rate limit after a burst
    } else if (afterLoss) {
        at = now + kSecond;  // RFC 6762 8.2: the loser waits one second
    } else if (firstProbeAt_ > now) {
        at = firstProbeAt_;  // join a pending first probe: one packet for both
    } else {
        at = now + Time(c_.random->between(0, 250)) * kMs;
        firstProbeAt_ = at;
    }
    c_.setTimer(g, at < floor && floor != kNever ? floor : at);
}

void Prober::again(Group &g, Time now) {
    if (g.phase != Phase::Probing && !g.answering()) return;
    bool inUse = g.answering();
    start(g, now, false);
    g.reprobe = inUse;
}

bool Prober::probeUnder(Service &s, const uint8_t *label, Time now) {
    // The instance name's records are out of the store while it changes
    // (the type's PTRs keep their place).
    c_.store.remove(s.srv);
    c_.store.remove(s.txtRecord);
    bool ok = (label ? setServiceLabel(s, label) : conflicts_.renameService(s, true)) &&
              conflicts_.takeFreeName(s);
    c_.storeService(s);
    if (!ok) return false;
    for (Record *r : s.records()) clearRecordState(*r);
    s.group.probed = false;
    s.group.wonMask = 0;
    start(s.group, now, false);
    return true;
}

// The groups the run has taken, the host first, in rounds of up to
// kProbeBatch names; groups that become due meanwhile (a service the
// host's win lets go on) join from the queue.
void Prober::run(Time now) {
    for (;;) {
        Group *due[kProbeBatch];
        int n = 0;
        auto visit = [&](Group &g) {
            if (n == kProbeBatch || g.phase != Phase::Probing || g.nextAt > now) return;
            // A service is not won before the host name its SRV points at,
            // on at least one of its links: held until the host's win lets
            // it go on. Where the host still probes (a new link) its SRV
            // stays back until the host wins there.
            if (&g != &c_.hostGroup && g.probesSent == kProbeCount && !hostWonFor(*c_.serviceOf(g))) {
                c_.setTimer(g, kNever);
                return;
            }
            // A name we chose after a conflict that another responder has
            // claimed since: any other free one serves as well. No conflict
            // of ours, so no report, but the window widens all the same.
            if (!g.probed && g.renames > 0 && conflicts_.seenClaimed(c_.groupName(g))) {
                Service *s = c_.serviceOf(g);
                s ? (void)probeUnder(*s, nullptr, now) : renameHost(now);
                return;
            }
            if (g.probesSent == kProbeCount)
                won(g, now);
            else
                due[n++] = &g;
        };
        if (c_.advertise && c_.hostGroup.timerAt == TimeQueue::kTaken) visit(c_.hostGroup);
        for (Group *g = c_.timers.taken(); g; g = g->timerNext)
            if (g != &c_.hostGroup) visit(*g);
        if (n == 0) {
            if (c_.timers.takeDue(now)) continue;
            return;
        }
        for (int slot = 0; slot < kMaxInterfaces; slot++)
            if (c_.slots[slot].used) sendProbes(slot, due, n);
        for (int i = 0; i < n; i++) {
            due[i]->probed = true;
            due[i]->probesSent++;
            c_.setTimer(*due[i], now + kProbeInterval);
        }
    }
}

namespace {

// One name a probe asks about and the proposed records it owns, which go in
// the same packet so that a tie-break (RFC 6762 8.2) sees the whole set.
struct ProbeUnit {
    const uint8_t *name;
    uint16_t qclass;
    int first, count;  // in the round's list of records
};

constexpr int kMaxProbeUnits = kProbeBatch + kMaxAddressesPerInterface;
constexpr int kMaxProbeRecords = 2 * kProbeBatch + kMaxProposed;

// Writes the probe packet of n units; returns how many questions and records
// did not fit (written is what did).
int writeProbe(wire::MessageWriter &w, const ProbeUnit *u, int n, Record *const *recs) {
    w.begin(0, 0);
    int missed = 0;
    for (int i = 0; i < n; i++) missed += !w.writeQuestion(u[i].name, wire::kTypeANY, u[i].qclass);
    for (int i = 0; i < n; i++)
        for (int j = u[i].first; j < u[i].first + u[i].count; j++)
            missed += !w.writeRecord(wire::Section::Authority, recordOut(*recs[j], recs[j]->ttl, false));
    return missed;
}

}  // namespace

// The groups' names on this slot, each with its records, in as few packets
// as they fit: a packet takes as many names as it can hold once written,
// found by trying steps of 16, 8, 4, 2 and 1 more. A name whose records
// alone exceed a packet goes with what fits; the rest is counted as dropped.
void Prober::sendProbes(int slot, Group **groups, int n) {
    Output::Destination d = out_.multicastTo(slot);
    size_t payload = c_.slots[slot].payload();
    Record *recs[kMaxProbeRecords];
    ProbeUnit units[kMaxProbeUnits];
    int nr = 0, nu = 0;
    for (int g = 0; g < n; g++) {
        if (!c_.groupOnSlot(*groups[g], slot)) continue;
        uint16_t qclass = uint16_t(wire::kClassIN | (groups[g]->probesSent == 0 ? wire::kClassTopBit : 0));
        int k = c_.proposedRecords(*groups[g], slot, recs + nr, kMaxProbeRecords - nr);
        // The records come grouped by owner: the group's own name first.
        for (int j = nr; j < nr + k; j++) {
            if (nu > 0 && units[nu - 1].name == recs[j]->name && units[nu - 1].first + units[nu - 1].count == j) {
                units[nu - 1].count++;
            } else if (nu < kMaxProbeUnits) {
                units[nu++] = {recs[j]->name, qclass, j, 1};
            }
        }
        nr += k;
    }
    wire::MessageWriter w(out_.buffer(), payload);
    for (int at = 0; at < nu;) {
        int count = 1;
        for (int step = 16; step > 0; step /= 2)
            while (at + count + step <= nu && writeProbe(w, units + at, count + step, recs) == 0)
                count += step;
        out_.dropped += uint32_t(writeProbe(w, units + at, count, recs));
        if (w.entries() > 0) Output::emit(&d, w.data(), w.size());
        at += count;
    }
}

// The host name is won on a link the service is on (or none is needed).
bool Prober::hostWonFor(const Service &s) {
    if (!c_.advertise || c_.hostGroup.phase != Phase::Probing) return true;
    for (int slot = 0; slot < kMaxInterfaces; slot++)
        if (c_.slots[slot].used && c_.servesSlot(s.group, slot) && c_.hostGroup.answeringOn(slot))
            return true;
    return false;
}

void Prober::won(Group &g, Time now) {
    bool again = g.reprobe;  // the owner already knows the name is won
    g.contested = false;
    announcer_.start(g, now);
    g.wonMask = 0xFFFF;  // on every link there is: a new one clears its bit
    if (Service *s = c_.serviceOf(g)) {
        if (!again) c_.raise(s, kEventWon);
        return;
    }
    // The host name is ours: after a first probe or a rename services in
    // use announce their SRV records, whose target may have changed (a name
    // probed again on a new link or address is unchanged, and so are they);
    // services held for the host go on probing.
    for (Service *s = c_.services; s; s = s->next) {
        Group &sg = s->group;
        if (sg.phase == Phase::Probing) {
            if (sg.nextAt == kNever) c_.setTimer(sg, now);
        } else if (!again && sg.answering()) {
            announcer_.start(sg, now);
        }
    }
}

// The host lost its name: the services' probes so far proposed an SRV with
// the old target, which said nothing about the new one. Each is held, and
// probes once more, with the new target, after the host has won its new
// name (a new round of probes after a lost tie-break also serves).
void Prober::holdForHost() {
    for (Service *s = c_.services; s; s = s->next) {
        Group &g = s->group;
        if (g.phase != Phase::Probing || g.probesSent == 0) continue;
        c_.setTimer(g, kNever);
        if (g.probesSent == kProbeCount) g.probesSent = kProbeCount - 1;
    }
}

// Is the probe the copy of one that came over the other family a moment
// ago? A host on both families sends each probe to both groups. The copy
// is defended over its own family, but it is no second loss of a tie-break. Each probe has one copy, so a later probe with the same
// bytes (the second and third of a name are alike) is a probe again.
bool Prober::copyOf(int slot, uint8_t family, const wire::PacketIndex &pkt, Time now) {
    uint32_t h = packetHash(pkt.data(), pkt.size());
    Millis nowMs = millis(now);
    for (ProbeSeen &e : seen_)
        if (e.hash == h && e.slot == slot && e.family != family && !e.copied &&
            !notAfter(e.at + kProbeRateLimitMs, nowMs))
            return e.copied = true;
    seen_[seenNext_] = {h, nowMs, int8_t(slot), family, false};
    seenNext_ = (seenNext_ + 1) % limits::kProbesRemembered;
    return false;
}

// A probe from another host for a name of ours. Established names are
// defended at once, in the one reply to the probe packet (each record once,
// however often the packet names it), but a record is multicast at most once
// per 250 ms on a link even so (RFC 6762 6.2): a record sent less than that
// ago goes again when the time is up, so a flood of probes cannot turn into
// a flood of defences. A name still being probed goes to the tie-break, and
// so does one probed again after a conflict (RFC 6762 9): the probes decide
// which of the two claims keeps it.
void Prober::handleProbe(int slot, const wire::PacketIndex &pkt, const wire::Question &q,
                         Group &g, Reply &reply, Time now) {
    if (g.answeringOn(slot) && !g.contested) {
        Millis nowMs = millis(now);
        c_.forEachAnswer(slot, q.name, wire::nameHash(q.name), wire::kTypeANY, [&](Record &r) {
            if (r.mark == reply.gen) return true;
            r.mark = reply.gen;
            Millis allowed = r.allowedFrom(slot, reply.d.family, kProbeRateLimitMs, nowMs);
            if (allowed != nowMs)
                out_.schedule(r, slot, reply.d.family, allowed, now);
            else
                out_.addRecord(reply.p, wire::Section::Answer, r, reply.d, now);
            return true;
        });
        return;
    }
    // A tie-break is between two probers (RFC 6762 8.2): before our own
    // first probe of the name the peer has heard no claim of ours.
    if (reply.copy) return;
    if (g.phase != Phase::Probing || !g.probed || !c_.groupOnSlot(g, slot)) return;
    TieRecord theirs[limits::kMaxTieBreakRecords], ours[kMaxProposed];
    int nt = 0, no = 0;
    size_t used = 0;
    wire::RecordView rv;
    unsigned end = pkt.answers() + pkt.authorities();
    for (unsigned i = pkt.answers(); i < end && pkt.record(i, rv); i++) {
        if (!wire::sameName(rv.name, q.name)) continue;
        if (nt == limits::kMaxTieBreakRecords || used + rv.rdataLen > sizeof tieScratch_[1]) break;
        memcpy(tieScratch_[1] + used, rv.rdata, rv.rdataLen);
        theirs[nt++] = {rv.rrclass, rv.type, tieScratch_[1] + used, rv.rdataLen};
        used += rv.rdataLen;
    }
    if (nt == 0) return;
    Record *recs[kMaxProposed];
    int k = c_.proposedRecords(g, slot, recs, kMaxProposed);
    used = 0;
    for (int j = 0; j < k; j++) {
        if (!wire::sameName(recs[j]->name, q.name)) continue;  // the reverse names
        if (used + 6 + 256 + recs[j]->dataLen > sizeof tieScratch_[0]) break;
        size_t l = canonicalRdata(*recs[j], tieScratch_[0] + used);
        ours[no++] = {wire::kClassIN, recs[j]->type, tieScratch_[0] + used, uint16_t(l)};
        used += l;
    }
    if (compareProbeSets(ours, no, theirs, nt) >= 0) return;
    // RFC 6762 8.2: the loser waits a second and probes again. A name that
    // loses again and again (to a stream of newcomers with later data, each
    // arriving within the second, or to a peer that always wins) would wait
    // for ever: after a few losses in a row it is given up as after a
    // conflict (9), and the owner renames.
    if (++g.tieLosses < limits::kTieBreakLosses) return start(g, now, true);
    conflicted(g, now, true);
}

// RFC 6762 9: a record that conflicts with a name in use sends the name
// back to probing, under the same name and still answered meanwhile (as on
// a new link, 13), so one stale or forged packet costs neither the name nor
// an outage. The name is given up only when a probe of ours meets the claim
// again (a defence, or another record of it while our probes are out) or
// loses a tie-break. Records of the claim that arrive before our first
// probe of the new round is out answer nothing of ours and count for nothing.
// A name that lost too many tie-breaks in a row (`lost`) is given up at once.
void Prober::conflicted(Group &g, Time now, bool lost) {
    if (!lost && g.phase == Phase::Probing && g.reprobe && g.probesSent == 0) return;
    conflicts_.count(now);
    if (g.phase == Phase::Announcing || g.phase == Phase::Established) {
        start(g, now, false);
        g.reprobe = g.contested = true;
        return;
    }
    conflicts_.noteClaimed(c_.groupName(g));  // a later rename does not come back to it
    // The host renames itself (RFC 6762 9) and probes the new name.
    if (&g == &c_.hostGroup) return renameHost(now);
    Service *s = c_.serviceOf(g);
    c_.setPhase(g, Phase::Conflicted);
    g.wonMask = 0;
    c_.setTimer(g, kNever);
    for (Record *r : s->records()) clearRecordState(*r);
    c_.raise(s, kEventConflict);
}

void Prober::renameHost(Time now) {
    conflicts_.renameHost();
    holdForHost();
    start(c_.hostGroup, now, false);
}

}  // namespace mdns
