// The bytes of unicast replies per destination address. The source of a
// query can be forged by anyone on the link, and a unicast reply goes to it:
// without a bound, a small forged question would make us send much more to
// a victim. Each destination earns credit from the queries that come from it
// and from a steady allowance; a reply takes no more room than the credit.
#include "core_limits.h"
#include "engine/engine.h"

namespace mdns {

namespace {

constexpr uint32_t kEarn = limits::kUnicastEarnFactor;
constexpr uint32_t kAllowance = limits::kUnicastAllowance;
constexpr uint32_t kBurst = limits::kUnicastBurst;
// Time in which the allowance alone fills an empty credit.
constexpr Millis kFillMs = Millis(uint64_t(kBurst) * kMsPerSecond / kAllowance);
// Under kFillMs, elapsed * kAllowance stays below kBurst * 1000: 32 bits hold it.
static_assert(uint64_t(kBurst) * kMsPerSecond <= UINT32_MAX);

void refill(uint32_t &credit, Millis &at, Millis nowMs) {
    int32_t elapsed = int32_t(nowMs - at);
    at = nowMs;
    if (elapsed <= 0) return;
    uint32_t more = Millis(elapsed) >= kFillMs ? kBurst : uint32_t(elapsed) * kAllowance / kMsPerSecond;
    credit = credit + more > kBurst ? kBurst : credit + more;
}

}  // namespace

// The destination's entry, brought up to date. An address not in the table
// takes the entry used least recently, with that entry's credit: an unused
// entry holds a full credit, and one that has been idle a while has refilled,
// but one that a flood spread over many forged sources has just drained stays
// drained whoever it goes to next.
Engine::UnicastBudget &Engine::budgetOf(const IpAddress &addr, Time now) {
    Millis nowMs = millis(now);
    UnicastBudget *use = nullptr, *spare = nullptr;
    for (auto &b : budgets_) {
        if (b.used && sameAddress(b.addr, addr)) {
            use = &b;
            break;
        }
        if (spare == nullptr || (spare->used && (!b.used || int32_t(b.at - spare->at) < 0)))
            spare = &b;
    }
    if (use == nullptr) {
        use = spare;
        if (!use->used) {
            use->used = true;
            use->credit = kBurst;
            use->at = nowMs;
        }
        use->addr = addr;
    }
    refill(use->credit, use->at, nowMs);
    return *use;
}

// Room for a reply to a query of queryLen bytes from addr: the query's own
// earnings are added first, so a client that asks gets at least twice what
// it sent; at most one packet's payload.
size_t Engine::unicastRoom(const IpAddress &addr, size_t queryLen, size_t payload, Time now) {
    UnicastBudget &b = budgetOf(addr, now);
    uint64_t c = b.credit + uint64_t(queryLen) * kEarn;
    b.credit = uint32_t(c > kBurst ? kBurst : c);
    return b.credit < payload ? b.credit : payload;
}

void Engine::spendUnicast(const IpAddress &addr, size_t bytes, Time now) {
    UnicastBudget &b = budgetOf(addr, now);
    b.credit = bytes >= b.credit ? 0 : uint32_t(b.credit - bytes);
}

}  // namespace mdns
