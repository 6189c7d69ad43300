// The protocol engine: the whole responder without any I/O.
//
// Received packets (bytes, source, arrival interface), the current time and a
// random source go in; packets to send (destination and interface) and the
// time the engine next wants to run come out. The engine lives inside the
// caller's mDNS storage and each service's state inside its ServiceRecordSet;
// it allocates nothing. Service callbacks are called from inside these calls,
// once the engine's own work in the call is done, and a callback may call
// back into the engine (a rename on a conflict, a withdrawal).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core_limits.h"
#include "engine/claims.h"
#include "engine/time_queue.h"
#include "engine/type_set.h"
#include "records/host.h"
#include "records/service.h"
#include "records/store.h"
#include "types.h"
#include "wire/constants.h"
#include "wire/packetizer.h"
#include "wire/reader.h"

namespace mdns {

class Engine;

// RFC 6762 6.2: a record is multicast on a link at most once a second, and
// in answer to a probe at most once per 250 ms.
constexpr Millis kRateLimitMs = kMsPerSecond;
constexpr Millis kProbeRateLimitMs = 250;

// Creates the engine inside the caller's mDNS storage (placement), and finds it
// again. A static assertion keeps the storage large enough.
Engine *createEngine(mDNS *storage);
Engine *engineOf(mDNS *storage);

// A hash of a whole packet, never 0 (output.cpp).
uint32_t packetHash(const uint8_t *data, size_t len);

class Engine {
public:
    // Host label: the first label of the system's host name, whole
    // (makeHostLabel makes the host's label of it).
    void init(mDNS *owner, PacketSink *sink, RandomSource *random, const char *hostLabel,
              bool advertiseAddresses, Time now);

    // Adds an interface or updates its addresses: joins, probes and announces
    // what is new, sends goodbyes for address records that went away.
    void setInterface(const InterfaceConfig &config, Time now);
    void removeInterface(uint32_t ifIndex, Time now);

    mStatus registerService(ServiceRecordSet *set, const ServiceParams &params, Time now);
    mStatus renameAndReregister(ServiceRecordSet *set, const domainlabel *newName, Time now);
    // Goodbyes are handed to the sink and MemFree reported before it returns.
    mStatus deregisterService(ServiceRecordSet *set, Time now);

    // One received datagram. dstMulticast tells whether it was sent to the group.
    void receive(uint32_t ifIndex, const Endpoint &src, bool dstMulticast, const uint8_t *data,
                 size_t len, Time now);

    // Runs what is due at `now`; nextWake() is when it next wants to run.
    void run(Time now);
    Time nextWake() const;

    // Goodbyes for everything still published, handed to the sink at once;
    // afterwards the engine holds no pointer into caller storage.
    void exit(Time now);

    // The platform layer's own state; the engine only keeps it (init leaves it).
    void *platformData = nullptr;

    // The host's name in wire form ("<host>.local."), after any renames.
    const uint8_t *hostName() const { return hostName_; }
    // Renames after host-name conflicts since init.
    uint32_t hostRenames() const { return hostRenames_; }
    bool running() const { return running_; }
    // The host name is won on a link: announced, established there.
    bool hostNameWon() const { return hostGroup_.answering(); }
    // Records that could not be sent because one alone exceeds a packet.
    uint32_t droppedRecords() const { return dropped_; }
    // The most addresses left out of the interfaces' tables at one time
    // since init (InterfaceConfig::addressesLeftOut, over every interface).
    uint32_t addressesLeftOut() const { return addressesLeftOut_; }

private:
    struct TruncatedQuery {
        bool used = false;
        int slot = 0;
        Endpoint src;
        Time until = 0;
        int owedCount = 0;
        Record *owed[limits::kTruncatedAnswers];  // answers scheduled for it on its slot
    };
    // Where a response goes: multicast on a slot, or unicast to one querier.
    struct Destination {
        Engine *engine = nullptr;
        int slot = 0;
        bool multicast = true;
        uint8_t family = 0;  // of a multicast: 4 or 6 alone, 0 both
        // An announcement: a record multicast here within the last second
        // is left out (heldBack).
        bool fold = false;
        Endpoint dst;
    };
    struct Query;
    // An NSEC record's owner and type bitmap (RFC 4034 4.1.2, window 0 only).
    struct NegativeBits {
        const uint8_t *name = nullptr;
        uint8_t bitmap[2 + 8] = {};
        uint8_t len = 0;
    };
    struct Negative;
    // When a record without a send time of its own (rateLimited) was last
    // multicast on a slot, by the hash of its name.
    struct SharedSent {
        uint32_t hash = 0;
        int slot = -1;
        Millis at = 0;
    };
    // A probe for a name of ours as it arrived (probeCopy).
    struct ProbeSeen {
        uint32_t hash = 0;  // of the whole packet; 0 for an unused entry
        Millis at = 0;
        int8_t slot = -1;
        uint8_t family = 0;
        bool copied = false;  // its copy over the other family came
    };
    // The unicast credit of one receiving host (budget.cpp).
    struct UnicastBudget {
        bool used = false;
        IpAddress addr;     // the address last replied to
        uint32_t host = 0;  // PacketSink::neighbour's hash; 0: known by addr alone
        uint32_t credit = 0;
        Millis at = 0;    // when the credit was last brought up to date
        Millis seen = 0;  // when the neighbour table last gave `host` for addr
    };
    // Which additional records addAdditionals gives (RFC 6763 12 order).
    enum Extras : uint8_t { kExtraSrv = 1, kExtraTxt = 2, kExtraAddresses = 4, kExtrasAll = 7 };

    // engine.cpp: lifecycle, interfaces, services, timers, events
    void reset();
    int slotOf(uint32_t ifIndex) const;
    bool servesSlot(const Group &g, int slot) const;
    bool serviceOnSlot(const Service &s, int slot) const { return servesSlot(s.group, slot); }
    Service *serviceOf(ServiceRecordSet *set) const;
    // Records into the store (those already there stay as they are), and
    // out of it.
    void storeService(Service &s);
    void storeHostAddress(HostAddress &a);
    void unstoreHostAddress(HostAddress &a);
    void unlinkService(Service *s);
    // The group's next probe or announcement at t (kNever: none), in the
    // time queue; one the run in progress has taken goes back at its end.
    void setTimer(Group &g, Time t);
    void requeueTaken();
    // Phase changes, counting the groups that probe.
    void setPhase(Group &g, Phase p);
    bool probeUnder(Service &s, const uint8_t *label, Time now);
    bool takeFreeName(Service &s) { return ownerOf(s.fullName) == nullptr || renameService(s, false); }
    void startProbing(Group &g, Time now, bool afterLoss);
    void reannounce(Group &g, Time now);
    static void clearRecordState(Record &r) { r.sentMask = 0; r.pendingMask = 0; }
    bool live(const Record &r, int slot) const;
    bool updateSlotAddresses(int slot, Time now, bool &added);
    void probeAgain(Group &g, Time now);
    void updateHost(Time now);
    void scheduleAnswers(Time t) { if (t < timers_.answersAt) timers_.answersAt = t; }
    void raise(Service *s, uint8_t event);
    void deliverEvents();

    // output.cpp: packets to the sink
    static Millis millis(Time now);
    Destination multicastTo(int slot, uint8_t family = 0);
    static void emitPacket(void *ctx, const uint8_t *data, size_t len);
    wire::Packetizer packetizer(Destination &d, uint16_t id = 0);
    bool addRecord(wire::Packetizer &p, wire::Section sec, Record &r, const Destination &d,
                   Time now, bool legacy = false, uint32_t ttl = UINT32_MAX);
    bool heldBack(Record &r, const Destination &d, Time now);
    bool isEnumPtr(Record &r);
    // Remembers the packets we multicast, so that they are known when the
    // link brings them back.
    void noteSent(const uint8_t *data, size_t len);
    bool sentByUs(const uint8_t *data, size_t len) const;

    // budget.cpp: bytes of unicast replies per destination
    UnicastBudget &budgetOf(int slot, const IpAddress &addr, Time now);
    static size_t unicastRoom(UnicastBudget &b, size_t queryLen, size_t payload);
    static void spendUnicast(UnicastBudget &b, size_t bytes);

    // groups.cpp: whose a group is, its name, its links, its proposed records
    Service *serviceOfGroup(Group &g);
    const uint8_t *groupName(Group &g);
    bool groupOnSlot(Group &g, int slot);
    int proposedRecords(Group &g, int slot, Record **out, int cap);

    // prober.cpp: RFC 6762 8.1, 8.2
    void runProbes(Time now);
    void sendProbes(int slot, Group **groups, int n);
    bool hostWonFor(const Service &s);
    void probeWon(Group &g, Time now);
    void holdForHost();
    struct ProbeReply {
        Destination &d;
        wire::Packetizer &p;
        uint32_t gen;
    };
    void handleProbe(int slot, const wire::PacketIndex &pkt, const wire::Question &q, Group &g,
                     ProbeReply &reply, Time now);
    bool probeCopy(int slot, uint8_t family, const wire::PacketIndex &pkt, Time now);


    // announcer.cpp: RFC 6762 8.3, 10.1
    void addServiceRecords(wire::Packetizer &p, Service &s, bool withEnum, const Destination &d,
                           Time now, uint32_t ttl);
    void addAddressRecords(wire::Packetizer &p, HostAddress &a, const Destination &d, Time now,
                           uint32_t ttl);
    void announce(Time now, bool goodbye);
    bool typeStillServed(const Service &gone, int slot);
    void sendGoodbyes(Service *s, Time now);
    void sendAddressGoodbyes(int slot, HostAddress &a, Time now);

    // responder.cpp: RFC 6762 5-7
    uint32_t nextGen();
    Group *ownerOf(const uint8_t *name);
    void handleQuery(int slot, const Endpoint &src, bool dstMulticast,
                     const wire::PacketIndex &pkt, Time now);
    void markKnownAnswers(Query &q, TruncatedQuery *continued);
    bool answersByUnicast(const Query &q, uint16_t qclass, Record &r, Time now);
    bool answeredByUnicast(const Query &q, uint16_t qclass, Record &r, Time now);
    bool probesOurNames(const Query &q);
    bool claimed(const Query &q, const uint8_t *name, const Record *r = nullptr);
    bool wantsUnicast(const Query &q);
    void answerUnicast(Query &q, Time now);
    bool sharedAnswer(Query &q, Time now);
    void answerMulticast(Query &q, Time now);
    void addAdditionals(wire::Packetizer &p, Record &r, const Destination &d, Time now,
                        bool legacy, uint32_t gen, uint8_t extras = kExtrasAll);
    static bool nsecBitmap(NegativeBits &ng, const uint16_t *types, int n);
    bool hostNegative(int slot, NegativeBits &ng);
    void noteNegative(Query &q, const wire::Question &qu);
    bool addNegative(wire::Packetizer &p, wire::Section sec, const NegativeBits &ng, bool legacy,
                     uint32_t gen);

    // scheduler.cpp: the response scheduler (RFC 6762 6, 7.2)
    // For `owner` alone (a truncated query, whose continuations may take it
    // back), or, without, for the link.
    void scheduleMulticast(Record &r, int slot, uint8_t family, Millis due, Time now,
                           TruncatedQuery *owner = nullptr);
    void takeBack(TruncatedQuery &t, Record &r);
    void release(TruncatedQuery &t);
    void flushPending(Time now);
    // Takes the records stored from first to last (a service's, an
    // address's) off the list of answers due, before their storage goes.
    void unqueue(const Record *first, const Record *last);
    TruncatedQuery *truncatedFrom(int slot, const Endpoint &src, Time now);
    TruncatedQuery &noteTruncated(int slot, const Endpoint &src, Time now);
    bool rateLimited(int slot, const uint8_t *name, Time now);
    void forgetSent(int slot, const uint8_t *name);

    // lookup.cpp: the records that answer a question, from the store. The
    // walks take a plain function and its context, so each is compiled once
    // whatever the caller (code size counts on the devices); the templates
    // adapt lambdas to them. A visit returns false to end the walk.
    using RecordVisit = bool (*)(void *ctx, Record &r);
    using QuestionVisit = void (*)(void *ctx, const wire::Question &q, uint32_t hash);
    bool answerable(const Record &r, int slot) const;
    // The records that answer a question for the name (of that hash) and
    // type on the slot: one walk of the name's records in the store.
    void visitAnswers(int slot, const uint8_t *name, uint32_t hash, uint16_t type, RecordVisit fn,
                      void *ctx);
    void visitCopies(int slot, const wire::RecordView &rv, RecordVisit fn, void *ctx);
    void visitQuestions(const Query &q, QuestionVisit fn, void *ctx);
    template <class F>
    void forEachAnswer(int slot, const uint8_t *name, uint32_t hash, uint16_t type, F f) {
        visitAnswers(slot, name, hash, type, [](void *c, Record &r) { return (*static_cast<F *>(c))(r); }, &f);
    }
    // Our records of a received record's name and type that may hold its
    // data (the visit's result is ignored).
    template <class F> void forEachCopyOf(int slot, const wire::RecordView &rv, F f) {
        visitCopies(slot, rv, [](void *c, Record &r) { (*static_cast<F *>(c))(r); return true; }, &f);
    }
    // Each question with the hash of its name.
    template <class F> void forEachQuestion(const Query &q, F f) {
        visitQuestions(q, [](void *c, const wire::Question &qu, uint32_t h) { (*static_cast<F *>(c))(qu, h); }, &f);
    }

    // conflicts.cpp: RFC 6762 9, 7.4, 11 (receive.cpp takes the packet in)
    bool fromOurselves(const Endpoint &src) const;
    void handleResponse(int slot, const Endpoint &src, const wire::PacketIndex &pkt, Time now);
    void checkConflict(int slot, const wire::RecordView &rv, bool own, Time now);
    void heardCopy(int slot, uint8_t family, const wire::RecordView &rv, Time now);
    bool conflictBurst(Time now) const;
    void conflict(Group &g, Time now, bool lost = false);

    // renames.cpp: the new name after a conflict (RFC 6762 9)
    ClaimedNames &claimsFor(const uint8_t *name);
    void noteClaims(const wire::PacketIndex &pkt, bool response);
    void noteClaimed(const uint8_t *name);
    bool seenClaimed(const uint8_t *name);
    bool nameFree(const uint8_t *name);
    uint32_t pickNumber(Group *g, uint32_t from, const uint8_t *text, size_t len, bool host,
                        const uint8_t *rest);
    void renameHost(Time now);
    bool renameService(Service &s, bool afterConflict);

    mDNS *owner_ = nullptr;
    PacketSink *sink_ = nullptr;
    RandomSource *random_ = nullptr;
    bool running_ = false;
    bool advertise_ = false;
    bool delivering_ = false;
    uint8_t hostBase_[64] = {};
    uint32_t hostNumber_ = 0;
    uint32_t hostRenames_ = 0;
    uint8_t hostName_[256] = {};
    Group hostGroup_;
    Service *services_ = nullptr;
    Service *servicesTail_ = nullptr;
    Service *events_ = nullptr;  // services with events to report, in the order raised
    Service *eventsTail_ = nullptr;
    Time conflictTimes_[limits::kConflictBurst] = {};
    int conflictNext_ = 0;
    Time burstUntil_ = INT64_MIN / 2;  // the rate limit holds until then
    TruncatedQuery truncated_[limits::kMaxTruncatedQueries];
    SharedSent sharedSent_[limits::kMaxSharedSent];
    ProbeSeen probesSeen_[limits::kProbesRemembered];
    int probesSeenNext_ = 0;
    UnicastBudget budgets_[limits::kUnicastDestinations];
    uint32_t newcomers_ = limits::kUnicastNewcomerPool;  // the newcomers' pool
    Millis newcomersAt_ = 0;
    uint32_t sentHashes_[limits::kSentPacketsRemembered] = {};
    int sentNext_ = 0;
    int probing_ = 0;  // names of ours being probed
    uint32_t hostNsecMark_ = 0;  // == generation: the host's NSEC is in the packet
    // Of the packets being built: even, advanced by two (Record::mark).
    uint32_t gen_ = 0;
    uint32_t dropped_ = 0;
    uint32_t addressesLeftOut_ = 0;
    // Address changes wait for the host's next update (RFC 6762 8.4): what
    // it has to do (kUpdateProbe, kUpdateAnnounce) and when it may run.
    uint8_t hostUpdate_ = 0;
    Time hostUpdateAt_ = INT64_MIN;
    TimeQueue timers_;
    Time firstProbeAt_ = 0;
    // The records with a multicast answer scheduled (Record::pendingNext),
    // in the order they were scheduled; one whose answers are all given
    // leaves it at the next flush.
    Record *pending_ = nullptr;
    Record **pendingTail_ = &pending_;
    // The large tables last: the fields above stay at small offsets, which
    // the devices' compact (MIPS16e) code reaches in fewer instructions.
    uint8_t txBuf_[limits::kMaxPayload];  // the packet being built
    // The prober's for one tie-break: our records' canonical rdata and the
    // peer's (handleProbe); the announcer's set of types.
    uint8_t tieScratch_[2][limits::kTieBreakScratch];
    TypeSet announcedTypes_;
    RecordStore store_;
    HostSlot slots_[kMaxInterfaces];
    ClaimedNames hostClaims_, instanceClaims_;
};

}  // namespace mdns
