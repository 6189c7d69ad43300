// Where every received datagram comes in. It is checked whole and indexed
// once, here; the handlers of queries and probes (responder.cpp, prober.cpp)
// and of responses (conflicts.cpp) walk that index.
#include "engine/engine.h"
#include "wire/constants.h"
#include "wire/reader.h"

namespace mdns {

void Engine::receive(uint32_t ifIndex, const Endpoint &src, bool dstMulticast,
                     const uint8_t *data, size_t len, Time now) {
    if (!running_ || data == nullptr) return;
    int slot = slotOf(ifIndex);
    // RFC 6762 11: only packets from an on-link source of this interface,
    // so we neither answer nor reflect traffic from other networks.
    if (slot < 0 || !onLink(slots_[slot], src.addr)) return;
    // A bad packet is dropped whole before anything in it is acted on. The
    // index is on the stack: nothing of one packet outlives its call.
    wire::PacketIndex pkt;
    if (!pkt.build(data, len)) return;
    uint16_t flags = pkt.header().flags;
    if (flags & (wire::kOpcodeMask | wire::kRcodeMask)) return;  // RFC 6762 18.3, 18.11
    // Before the conflicts: a rename this packet causes skips what it claims.
    if (probing_) noteClaims(pkt, flags & wire::kFlagQR);
    if (flags & wire::kFlagQR)
        handleResponse(slot, src, pkt, now);
    else
        handleQuery(slot, src, dstMulticast, pkt, now);
    deliverEvents();
}

}  // namespace mdns
