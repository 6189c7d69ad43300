// The bytes of unicast replies per receiving host. The source of a query can
// be forged by anyone on the link, and a unicast reply goes to it: without a
// bound, a small forged question would make us send much more to a victim.
// Each host earns credit from the queries that come from it and from a
// steady allowance; a reply takes no more room than the credit. A host is
// known by its link-layer address where the neighbour table has it, so a
// victim that answers for many addresses has one budget for all of them.
#include "core_limits.h"
#include "engine/responder.h"

namespace mdns {

namespace {

constexpr uint32_t kEarn = limits::kUnicastEarnFactor;
constexpr uint32_t kAllowance = limits::kUnicastAllowance;
constexpr uint32_t kBurst = limits::kUnicastBurst;
constexpr Millis kRememberMs = limits::kNeighbourRememberMs;

// The allowance for the time since `at` (never in the future), up to `cap`.
// In 32 bits: short of the time that fills `cap`, elapsed * kAllowance
// stays below cap * 1000.
void refill(uint32_t &credit, Millis &at, Millis nowMs, uint32_t cap) {
    uint32_t elapsed = nowMs - at;
    at = nowMs;
    uint32_t c = elapsed >= cap * kMsPerSecond / kAllowance
                     ? cap
                     : credit + elapsed * kAllowance / kMsPerSecond;
    credit = c > cap ? cap : c;
}
static_assert(uint64_t(limits::kUnicastNewcomerPool) * kMsPerSecond <= UINT32_MAX &&
              limits::kUnicastBurst <= limits::kUnicastNewcomerPool);

}  // namespace

// The host's entry, brought up to date. A host not in the table takes an
// unused entry or the one used least recently, an address the neighbour
// table does not know before a host it does (forged sources that never
// resolve cannot push out the hosts we answer), with a newcomer's credit
// from the pool. An entry made for an address before the neighbour table
// knew it becomes the host's, or goes when the host has one already.
Responder::UnicastBudget &Responder::budgetOf(int slot, const IpAddress &addr, Time now) {
    Millis nowMs = millis(now);
    // What the neighbour table said of the address a moment ago still
    // holds: a client asking often costs no look at it per question.
    uint32_t host = 0;
    for (auto &b : budgets_)
        if (b.used && b.host && sameAddress(b.addr, addr) && nowMs - b.seen < kRememberMs) host = b.host;
    bool asked = host == 0;
    if (asked) host = c_.sink->neighbour(c_.slots[slot].config.index, addr, now);
    UnicastBudget *known = nullptr, *own = nullptr, *spare = &budgets_[0];
    for (auto &b : budgets_) {
        if (b.used && host && b.host == host)
            known = &b;
        else if (b.used && !b.host && sameAddress(b.addr, addr))
            own = &b;
        else if (spare->used && (!b.used || (!b.host && spare->host) ||
                                 (!b.host == !spare->host && int32_t(b.at - spare->at) < 0)))
            spare = &b;
    }
    if (known && own) own->used = false;
    UnicastBudget *use = known ? known : own;
    if (use == nullptr) {
        use = spare;
        refill(newcomers_, newcomersAt_, nowMs, limits::kUnicastNewcomerPool);
        use->credit = newcomers_ < limits::kUnicastNewcomer ? newcomers_ : limits::kUnicastNewcomer;
        newcomers_ -= use->credit;
        use->used = true;
        use->at = nowMs;
    }
    use->host = host;
    use->addr = addr;
    if (asked) use->seen = nowMs;
    refill(use->credit, use->at, nowMs, kBurst);
    return *use;
}

// Room for a reply to a query of queryLen bytes: the query's own earnings
// are added first, so a client that asks gets at least twice what it sent;
// at most one packet's payload.
size_t Responder::unicastRoom(UnicastBudget &b, size_t queryLen, size_t payload) {
    uint32_t c = b.credit + uint32_t(queryLen) * kEarn;  // a datagram's bytes: no overflow
    b.credit = c > kBurst ? kBurst : c;
    return b.credit < payload ? b.credit : payload;
}

void Responder::spendUnicast(UnicastBudget &b, size_t bytes) {
    b.credit = bytes >= b.credit ? 0 : uint32_t(b.credit - bytes);
}

}  // namespace mdns
