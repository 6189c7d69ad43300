// Answering queries (RFC 6762 5, 6, 7; RFC 6763 12): known-answer
// suppression, unique answers at once and shared ones after a random delay
// (handed to the scheduler, scheduler.cpp), QU, direct unicast and legacy
// unicast replies, NSEC negative answers and additional records.
#include <cstring>
#include <initializer_list>

#include "engine/responder.h"
#include "wire/constants.h"
#include "wire/name.h"
#include "wire/reader.h"

namespace mdns {

namespace {

constexpr uint32_t kSharedDelayMin = 20;        // RFC 6762 6: 20-120 ms
constexpr uint32_t kSharedDelayMax = 120;
constexpr uint32_t kTruncatedDelayMin = 400;    // RFC 6762 7.2: 400-500 ms
constexpr uint32_t kTruncatedDelayMax = 500;
constexpr int kMaxImmediate = limits::kMaxImmediateAnswers;
constexpr int kMaxNegative = limits::kMaxNegativeAnswers;
constexpr int kMaxReplyAnswers = limits::kMaxReplyAnswers;

}  // namespace

struct Responder::Negative : Responder::NegativeBits {
    bool unicast = false;
    bool limited = false;  // multicast here within the last second
};

struct Responder::Query {
    int slot = 0;
    Endpoint src;
    bool legacy = false;         // source port other than 5353 (RFC 6762 6.7)
    bool directUnicast = false;  // to our own address on port 5353 (RFC 6762 5.5)
    bool truncated = false;
    bool probe = false;          // its Authority section claims a name of ours
    bool defended = false;       // its claimed questions were defended: only the others are left
    bool unicast = false;        // a unicast reply is asked for (wantsUnicast)
    uint32_t unicastGen = 0;     // == Record::mark: in the unicast reply
    const wire::PacketIndex *pkt = nullptr;
    uint32_t knownGen = 0;
    // The hashes of the first questions' names, taken once for every walk.
    uint32_t hashes[limits::kDecodedQuestions] = {};
    Negative negatives[kMaxNegative];
    int numNegatives = 0;
};

// The questions of class IN or ANY: other classes ask for nothing of ours.
// Once a probe's claims are defended, the questions that remain.
void Responder::visitQuestions(const Query &q, QuestionVisit fn, void *ctx) {
    wire::Question spare;
    for (unsigned i = 0; const wire::Question *qu = q.pkt->question(i, spare); i++)
        if (wire::classIN(qu->qclass) && !(q.defended && claimed(q, qu->name)))
            fn(ctx, *qu, i < limits::kDecodedQuestions ? q.hashes[i] : wire::nameHash(qu->name));
}

// Does the probe's Authority section claim the name (a record of it), or,
// with r, our record: its name, and for a shared record (the type's PTR)
// its data too? Only what a probe claims earns the probe's 250 ms limit.
bool Responder::claimed(const Query &q, const uint8_t *name, const Record *r) {
    const wire::PacketIndex &pkt = *q.pkt;
    wire::RecordView rv;
    unsigned end = pkt.answers() + pkt.authorities();
    for (unsigned i = pkt.answers(); q.probe && i < end && pkt.record(i, rv); i++)
        if (wire::sameName(rv.name, name) && (!r || r->unique || sameRdata(*r, rv))) return true;
    return false;
}

void Responder::handleQuery(int slot, const Endpoint &src, bool dstMulticast,
                         const wire::PacketIndex &pkt, Time now) {
    Query q;
    q.slot = slot;
    q.src = src;
    q.pkt = &pkt;
    q.legacy = src.port != wire::kMdnsPort;
    q.directUnicast = !dstMulticast && !q.legacy;
    q.truncated = (pkt.header().flags & wire::kFlagTC) != 0 && !q.legacy;
    TruncatedQuery *continued = truncatedFrom(slot, src, now);
    markKnownAnswers(q, continued);
    if (q.truncated && continued) noteTruncated(slot, src, now);  // more to come: wait on
    if (pkt.questions() == 0) return;
    wire::Question spare;
    for (unsigned i = 0; i < limits::kDecodedQuestions; i++)
        if (const wire::Question *qu = pkt.question(i, spare)) q.hashes[i] = wire::nameHash(qu->name);
    q.probe = !q.legacy && probesOurNames(q);
    if (q.probe) {
        // A probe (RFC 6762 8.2): defend or tie-break each name of ours
        // that it asks for and claims.
        // The defence goes over the family the probe came on.
        if (c_.fromOurselves(src)) return;
        bool copy = prober_.copyOf(slot, src.addr.family, pkt, now);
        bool defended = false;
        Output::Destination d = out_.multicastTo(slot, src.addr.family);
        wire::Packetizer p = out_.packetizer(d);
        Prober::Reply reply{d, p, out_.nextGen(), copy};
        for (unsigned i = 0; const wire::Question *qu = pkt.question(i, spare); i++) {
            Group *g = wire::classIN(qu->qclass) && claimed(q, qu->name) ? c_.ownerOf(qu->name) : nullptr;
            if (g) prober_.handleProbe(slot, pkt, *qu, *g, reply, now);
            defended |= g != nullptr;
        }
        p.flush();
        q.defended = defended;
    }
    // The other questions are answered as in any other query, each record
    // under the one-second limit (RFC 6762 6.2) unless the probe claims it:
    // some responders probe with a question for a shared name (the service
    // type's PTR) beside their claim and look for their name in the answers,
    // and the prober decides within a fraction of a second.
    q.unicast = wantsUnicast(q);
    answerUnicast(q, now);
    if (!q.legacy) answerMulticast(q, now);
}

// A probe of ours: a record in the Authority section whose name we own
// (RFC 6762 8.1), or a PTR there proposing an instance name of ours (some
// responders probe with the service type's PTR alone). Authority records on
// other names make no probe of ours and earn no exception from the rate
// limits.
bool Responder::probesOurNames(const Query &q) {
    const wire::PacketIndex &pkt = *q.pkt;
    wire::RecordView rv;
    unsigned end = pkt.answers() + pkt.authorities();
    for (unsigned i = pkt.answers(); i < end && pkt.record(i, rv); i++)
        if (c_.ownerOf(rv.name) != nullptr || (rv.type == wire::kTypePTR && c_.ownerOf(rv.rdata) != nullptr))
            return true;
    return false;
}

// RFC 6762 7.1: a record the querier lists with at least half our TTL is not
// given again. Continuation packets of a truncated query also take back the
// answers scheduled for it (7.2), but not those owed to anyone else.
void Responder::markKnownAnswers(Query &q, TruncatedQuery *continued) {
    q.knownGen = out_.nextGen();
    wire::RecordView rv;
    for (unsigned i = 0; i < q.pkt->answers() && i < limits::kMaxKnownAnswers; i++) {
        if (!q.pkt->record(i, rv)) return;
        if (!wire::classIN(rv.rrclass)) continue;
        c_.forEachCopyOf(q.slot, rv, [&](Record &r) {
            if (r.type != rv.type || rv.ttl < r.ttl / 2 || !sameRdata(r, rv)) return;
            r.knownMark = q.knownGen;
            if (continued) takeBack(*continued, r);
        });
    }
}

// Was the answer left to the unicast reply? A legacy querier gets nothing
// else (what did not fit is left out); for QU and direct queries what the
// one packet could not hold goes by multicast.
bool Responder::answeredByUnicast(const Query &q, uint16_t qclass, Record &r, Time now) {
    if (q.legacy) return true;
    return r.mark == q.unicastGen && answersByUnicast(q, qclass, r, now);
}

bool Responder::wantsUnicast(const Query &q) {
    if (q.legacy || q.directUnicast) return true;
    bool qu = false;
    forEachQuestion(q, [&](const wire::Question &qu0, uint32_t) { qu |= (qu0.qclass & wire::kClassTopBit) != 0; });
    return qu;
}

bool Responder::answersByUnicast(const Query &q, uint16_t qclass, Record &r, Time now) {
    if (q.legacy || q.directUnicast) return true;
    if (!(qclass & wire::kClassTopBit)) return false;
    // RFC 6762 5.4: a QU answer goes by multicast after all when the record
    // has not been multicast here within a quarter of its TTL.
    return r.sentWithin(q.slot, q.src.addr.family, r.ttl * 1000u / 4, millis(now));
}

// Unicast replies: to the querier's port for legacy queries (with its ID and
// question), to port 5353 for QU and direct queries. A reply is one packet,
// no larger than the destination's credit allows: answers first, then the
// additional records in the order of RFC 6763 12 (SRV, TXT, addresses), and
// what does not fit is left out. A legacy reply that lost answers says so
// with the TC bit (RFC 6762 18.5); the other queriers get those answers by
// multicast. Each question's records are walked once, up to the first that
// does not fit: the rest could not go in either.
void Responder::answerUnicast(Query &q, Time now) {
    q.unicastGen = out_.nextGen();
    q.numNegatives = 0;
    if (!q.unicast) return;
    Output::Destination d = out_.unicastTo(q.slot, q.src);
    UnicastBudget &budget = budgetOf(q.slot, q.src.addr, now);
    size_t room = unicastRoom(budget, q.pkt->size(), c_.slots[q.slot].payload());
    wire::Packetizer p = out_.packetizer(d, room, q.legacy ? q.pkt->header().id : 0);
    p.onePacket();
    if (q.legacy) p.echoQuestions(*q.pkt);
    uint32_t gen = q.unicastGen;
    Record *given[kMaxReplyAnswers];
    int n = 0;
    forEachQuestion(q, [&](const wire::Question &qu, uint32_t hash) {
        bool any = false;
        c_.forEachAnswer(q.slot, qu.name, hash, qu.type, [&](Record &r) {
            any = true;
            if (r.knownMark == q.knownGen || r.mark == gen || !answersByUnicast(q, qu.qclass, r, now))
                return true;
            if (!out_.addRecord(p, wire::Section::Answer, r, d, now, q.legacy)) return false;
            r.mark = gen;
            if (n < kMaxReplyAnswers) given[n++] = &r;
            return true;
        });
        if (!any && qu.type != wire::kTypeANY) noteNegative(q, qu);
    });
    for (int i = 0; i < q.numNegatives; i++) {
        Negative &ng = q.negatives[i];
        if (ng.unicast && !addNegative(p, wire::Section::Answer, ng, q.legacy, gen) && !q.legacy)
            ng.unicast = false;
    }
    for (uint8_t extra : {kExtraSrv, kExtraTxt, kExtraAddresses})
        for (int i = 0; i < n; i++) addAdditionals(p, *given[i], d, now, q.legacy, gen, extra);
    p.flush(q.legacy && p.answersLeftOut());
    spendUnicast(budget, p.bytes());
}

// Does a multicast answer hold a shared record? Then every multicast answer
// waits the random delay (RFC 6762 6). Each question's records up to the
// first shared one that would go.
bool Responder::sharedAnswer(Query &q, Time now) {
    bool shared = false;
    forEachQuestion(q, [&](const wire::Question &qu, uint32_t hash) {
        if (shared) return;
        c_.forEachAnswer(q.slot, qu.name, hash, qu.type, [&](Record &r) {
            shared = r.knownMark != q.knownGen && !r.unique && !answeredByUnicast(q, qu.qclass, r, now);
            return !shared;
        });
    });
    return shared;
}

// Multicast answers: unique ones due now go at once, in one packet with
// their additional records and the NSEC answers; the others are handed to
// the scheduler, due after the delay or when the once-a-second limit allows
// (RFC 6762 6.2).
void Responder::answerMulticast(Query &q, Time now) {
    uint32_t delay = 0;
    if (q.truncated)
        delay = c_.random->between(kTruncatedDelayMin, kTruncatedDelayMax);
    else if (sharedAnswer(q, now))
        delay = c_.random->between(kSharedDelayMin, kSharedDelayMax);
    Record *immediate[kMaxImmediate];
    int n = 0;
    Millis nowMs = millis(now);
    uint32_t gen = out_.nextGen();
    TruncatedQuery *owner = nullptr;
    forEachQuestion(q, [&](const wire::Question &qu, uint32_t hash) {
        bool any = false;
        c_.forEachAnswer(q.slot, qu.name, hash, qu.type, [&](Record &r) {
            any = true;
            if (r.knownMark == q.knownGen || r.mark == gen || answeredByUnicast(q, qu.qclass, r, now))
                return true;
            Millis due = nowMs + delay;
            Millis allowed = r.allowedFrom(q.slot, q.src.addr.family,
                                           claimed(q, r.name, &r) ? kProbeRateLimitMs : kRateLimitMs, nowMs);
            if (!notAfter(allowed, due)) due = allowed;
            if (due == nowMs && n < kMaxImmediate) {
                r.mark = gen;
                immediate[n++] = &r;
            } else {
                // A truncated query's continuations may take its answers back.
                if (q.truncated && owner == nullptr) owner = &noteTruncated(q.slot, q.src, now);
                scheduleMulticast(r, q.slot, q.src.addr.family, due, now, owner);
            }
            return true;
        });
        // A query answered by unicast had its negative answers noted there.
        if (!any && !q.unicast && qu.type != wire::kTypeANY) noteNegative(q, qu);
    });
    // RFC 6762 6.2: an NSEC multicast here within the last second is in the
    // querier's cache already.
    bool negatives = false;
    for (int i = 0; i < q.numNegatives; i++) {
        Negative &ng = q.negatives[i];
        ng.limited = !ng.unicast && out_.rateLimited(q.slot, ng.name, now);
        negatives |= !ng.unicast && !ng.limited;
    }
    if (n == 0 && !negatives) return;
    // On the family the question came over (the querier listens there).
    Output::Destination d = out_.multicastTo(q.slot, q.src.addr.family);
    wire::Packetizer p = out_.packetizer(d);
    for (int i = 0; i < n; i++) {
        immediate[i]->pendingMask &= ~familyBits(q.slot, q.src.addr.family);
        out_.addRecord(p, wire::Section::Answer, *immediate[i], d, now);
    }
    for (int i = 0; i < q.numNegatives; i++)
        if (!q.negatives[i].unicast && !q.negatives[i].limited)
            addNegative(p, wire::Section::Answer, q.negatives[i], false, gen);
    for (int i = 0; i < n; i++) addAdditionals(p, *immediate[i], d, now, false, gen);
    p.flush();
}

// Additional records (RFC 6763 12): with a service PTR (its type's or a
// subtype's) its SRV, TXT and the host's addresses; with an SRV the
// addresses; with an address the other family's. Where the link has only
// one family, the host's NSEC goes with the addresses and says so (RFC 6762
// 6.1). Nothing already in the answer section, nothing twice.
void Responder::addAdditionals(wire::Packetizer &p, Record &r, const Output::Destination &d, Time now,
                            bool legacy, uint32_t gen, uint8_t extras) {
    auto add = [&](Record &x) {
        if (x.mark - gen < 2 || !c_.live(x, d.slot)) return;  // in the packet already
        x.mark = gen + 1;
        out_.addRecord(p, wire::Section::Additional, x, d, now, legacy);
    };
    auto addresses = [&](uint16_t skipType) {
        if (!(extras & kExtraAddresses) || !c_.advertise || !c_.hostGroup.answeringOn(d.slot)) return;
        for (auto &a : c_.slots[d.slot].addrs())
            if (a.used && a.forward.type != skipType) add(a.forward);
        NegativeBits ng;
        const HostSlot &hs = c_.slots[d.slot];
        if (hostNsecMark_ != gen && hs.hasFamily(4) != hs.hasFamily(6) && hostNegative(d.slot, ng))
            addNegative(p, wire::Section::Additional, ng, legacy, gen);
    };
    if (r.type == wire::kTypeSRV) {
        addresses(0);
    } else if (r.type == wire::kTypeA || r.type == wire::kTypeAAAA) {
        addresses(r.type);
    } else if (Service *s = r.group ? c_.serviceOf(*r.group) : nullptr; s && r.target == s->fullName) {
        if (extras & kExtraSrv) add(s->srv);
        if (extras & kExtraTxt) add(s->txtRecord);
        addresses(0);
    }
}

// The NSEC bitmap of the types given; false when there are none.
bool Responder::nsecBitmap(NegativeBits &ng, const uint16_t *types, int n) {
    uint8_t bits[8] = {};
    int maxType = -1;
    for (int i = 0; i < n; i++) {
        bits[types[i] / 8] |= uint8_t(0x80 >> (types[i] % 8));
        if (types[i] > maxType) maxType = types[i];
    }
    if (maxType < 0) return false;
    ng.bitmap[0] = 0;
    ng.len = uint8_t(maxType / 8 + 1);
    ng.bitmap[1] = ng.len;
    memcpy(ng.bitmap + 2, bits, ng.len);
    return true;
}

// The host name's NSEC on a slot: the address types it has there.
bool Responder::hostNegative(int slot, NegativeBits &ng) {
    uint16_t types[2];
    int n = 0;
    if (c_.slots[slot].hasFamily(4)) types[n++] = wire::kTypeA;
    if (c_.slots[slot].hasFamily(6)) types[n++] = wire::kTypeAAAA;
    ng.name = c_.hostName;
    return nsecBitmap(ng, types, n);
}

// A name we own uniquely asked for a type we lack: NSEC (RFC 6762 6.1).
void Responder::noteNegative(Query &q, const wire::Question &qu) {
    if (q.numNegatives == kMaxNegative) return;
    Negative &ng = q.negatives[q.numNegatives];
    if (c_.advertise && c_.hostGroup.answeringOn(q.slot) && wire::sameName(qu.name, c_.hostName)) {
        if (!hostNegative(q.slot, ng)) return;
    } else if (Group *g = c_.ownerOf(qu.name); g && g != &c_.hostGroup && g->answeringOn(q.slot) &&
                                               c_.servesSlot(*g, q.slot)) {
        static const uint16_t kServiceTypes[] = {wire::kTypeTXT, wire::kTypeSRV};
        ng.name = c_.serviceOf(*g)->fullName;
        nsecBitmap(ng, kServiceTypes, 2);
    } else {
        return;
    }
    // Without a record to keep its multicast time, an NSEC follows the
    // question's own choice: unicast for QU and legacy queries.
    ng.unicast = q.legacy || q.directUnicast || (qu.qclass & wire::kClassTopBit);
    q.numNegatives++;
}

bool Responder::addNegative(wire::Packetizer &p, wire::Section sec, const NegativeBits &ng,
                         bool legacy, uint32_t gen) {
    wire::RecordOut o;
    o.name = ng.name;
    o.type = wire::kTypeNSEC;
    o.rrclass = uint16_t(wire::kClassIN | (legacy ? 0 : wire::kClassTopBit));
    o.ttl = legacy ? wire::kLegacyTtl : kHostTtl;
    o.kind = wire::RdataKind::Nsec;
    o.target = ng.name;
    o.data = ng.bitmap;
    o.dataLen = uint16_t(2 + ng.len);
    if (!p.add(sec, o)) return false;  // only a full unicast reply has no room for one
    if (ng.name == c_.hostName) hostNsecMark_ = gen;
    return true;
}

}  // namespace mdns

namespace mdns {

// A copy of one of our records from another host. With at least half our
// TTL it is the answer we were about to give (RFC 6762 7.4): ours is not
// needed. With less, a goodbye above all (10.1), forged or stale, caches
// would drop or soon expire what is still ours: it is announced again at
// once, or when the once-a-second limit allows (6.2), so a flood of them
// costs one announcement a second. Either holds for the address family it
// came over: a copy heard over IPv4 says nothing of IPv6 caches.
void Responder::heardCopy(int slot, uint8_t family, const wire::RecordView &rv, Time now) {
    c_.forEachCopyOf(slot, rv, [&](Record &r) {
        if (r.type != rv.type || !sameRdata(r, rv)) return;
        if (rv.ttl >= r.ttl / 2) {
            r.pendingMask &= ~familyBits(slot, family);  // only the caches of that family have it
            return;
        }
        // The enumeration PTR may have gone out last as another service's
        // copy of it: this one goes all the same.
        if (c_.isEnumPtr(r)) out_.forgetSent(slot, r.target);
        out_.schedule(r, slot, family, r.allowedFrom(slot, family, kRateLimitMs, millis(now)), now);  // where the caches heard it
    });
}

}  // namespace mdns
