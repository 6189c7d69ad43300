// The responder (RFC 6762 5, 6, 7; RFC 6763 12): the questions of a query
// answered from the store, with known-answer suppression, unique answers at
// once and shared ones after a random delay, QU, direct unicast and legacy
// unicast replies bounded per receiving host, NSEC negative answers and
// additional records; the answers that wait for their time sent together;
// copies of our answers heard from other hosts (duplicate suppression, and
// goodbyes of records still ours). Probes among the questions go to the
// prober. Its own state: the truncated queries whose continuations are
// awaited and the unicast budgets.
#pragma once

#include <cstdint>

#include "core_limits.h"
#include "engine/context.h"
#include "engine/output.h"
#include "engine/prober.h"
#include "wire/reader.h"

namespace mdns {

class Responder {
public:
    Responder(Context &c, Output &out, Prober &prober) : c_(c), out_(out), prober_(prober) {}

    // One query packet (no response), from src; dstMulticast: sent to the group.
    void handleQuery(int slot, const Endpoint &src, bool dstMulticast, const wire::PacketIndex &pkt,
                     Time now);
    // A record of another host's response, heard over the family.
    void heardCopy(int slot, uint8_t family, const wire::RecordView &rv, Time now);
    // The multicast answers due at `now`.
    void flush(Time now);
    // What truncated queries are owed of the records stored from first to
    // last goes, before their storage does.
    void unqueue(const Record *first, const Record *last);
    // The slot's truncated queries are no longer awaited.
    void dropSlot(int slot);

private:
    struct TruncatedQuery {
        bool used = false;
        int slot = 0;
        Endpoint src;
        Time until = 0;
        int owedCount = 0;
        Record *owed[limits::kTruncatedAnswers];  // answers scheduled for it on its slot
    };
    // An NSEC record's owner and type bitmap (RFC 4034 4.1.2, window 0 only).
    struct NegativeBits {
        const uint8_t *name = nullptr;
        uint8_t bitmap[2 + 8] = {};
        uint8_t len = 0;
    };
    struct Negative;
    struct Query;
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
    using QuestionVisit = void (*)(void *ctx, const wire::Question &q, uint32_t hash);

    // responder.cpp: RFC 6762 5-7
    void markKnownAnswers(Query &q, TruncatedQuery *continued);
    bool answersByUnicast(const Query &q, uint16_t qclass, Record &r, Time now);
    bool answeredByUnicast(const Query &q, uint16_t qclass, Record &r, Time now);
    bool probesOurNames(const Query &q);
    bool claimed(const Query &q, const uint8_t *name, const Record *r = nullptr);
    bool wantsUnicast(const Query &q);
    void answerUnicast(Query &q, Time now);
    bool sharedAnswer(Query &q, Time now);
    void answerMulticast(Query &q, Time now);
    void addAdditionals(wire::Packetizer &p, Record &r, const Output::Destination &d, Time now,
                        bool legacy, uint32_t gen, uint8_t extras = kExtrasAll);
    static bool nsecBitmap(NegativeBits &ng, const uint16_t *types, int n);
    bool hostNegative(int slot, NegativeBits &ng);
    void noteNegative(Query &q, const wire::Question &qu);
    bool addNegative(wire::Packetizer &p, wire::Section sec, const NegativeBits &ng, bool legacy,
                     uint32_t gen);
    void visitQuestions(const Query &q, QuestionVisit fn, void *ctx);
    // Each question with the hash of its name.
    template <class F> void forEachQuestion(const Query &q, F f) {
        visitQuestions(q, [](void *c, const wire::Question &qu, uint32_t h) { (*static_cast<F *>(c))(qu, h); }, &f);
    }

    // scheduler.cpp: the answers that wait (RFC 6762 6, 7.2)
    // For `owner` alone (a truncated query, whose continuations may take it
    // back), or, without, for the link.
    void scheduleMulticast(Record &r, int slot, uint8_t family, Millis due, Time now,
                           TruncatedQuery *owner);
    void takeBack(TruncatedQuery &t, Record &r);
    void release(TruncatedQuery &t);
    TruncatedQuery *truncatedFrom(int slot, const Endpoint &src, Time now);
    TruncatedQuery &noteTruncated(int slot, const Endpoint &src, Time now);

    // budget.cpp: bytes of unicast replies per destination
    UnicastBudget &budgetOf(int slot, const IpAddress &addr, Time now);
    static size_t unicastRoom(UnicastBudget &b, size_t queryLen, size_t payload);
    static void spendUnicast(UnicastBudget &b, size_t bytes);

    Context &c_;
    Output &out_;
    Prober &prober_;
    uint32_t hostNsecMark_ = 0;  // == generation: the host's NSEC is in the packet
    uint32_t newcomers_ = limits::kUnicastNewcomerPool;  // the newcomers' pool
    Millis newcomersAt_ = 0;
    TruncatedQuery truncated_[limits::kMaxTruncatedQueries];
    UnicastBudget budgets_[limits::kUnicastDestinations];
};

}  // namespace mdns
