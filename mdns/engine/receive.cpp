// Where every received datagram comes in. It is checked whole and indexed
// once, here, and handed to the parts that act on it: a query to the
// responder (which hands its probes to the prober), the records of a
// response to the conflict handling and, as copies of our answers, to the
// responder.
#include "engine/engine.h"
#include "wire/constants.h"
#include "wire/reader.h"

namespace mdns {

void Engine::receive(uint32_t ifIndex, const Endpoint &src, bool dstMulticast,
                     const uint8_t *data, size_t len, Time now) {
    if (!running_ || data == nullptr) return;
    int slot = ctx_.slotOf(ifIndex);
    // RFC 6762 11: only packets from an on-link source of this interface,
    // so we neither answer nor reflect traffic from other networks.
    if (slot < 0 || !onLink(ctx_.slots[slot], src.addr)) return;
    // A bad packet is dropped whole before anything in it is acted on. The
    // index is on the stack: nothing of one packet outlives its call.
    wire::PacketIndex pkt;
    if (!pkt.build(data, len)) return;
    uint16_t flags = pkt.header().flags;
    if (flags & (wire::kOpcodeMask | wire::kRcodeMask)) return;  // RFC 6762 18.3, 18.11
    // Before the conflicts: a rename this packet causes skips what it claims.
    if (ctx_.probing) conflicts_.noteClaims(pkt, flags & wire::kFlagQR);
    if (flags & wire::kFlagQR)
        handleResponse(slot, src, pkt, now);
    else
        responder_.handleQuery(slot, src, dstMulticast, pkt, now);
    deliverEvents();
}

void Engine::handleResponse(int slot, const Endpoint &src, const wire::PacketIndex &pkt,
                            Time now) {
    if (src.port != wire::kMdnsPort) return;  // RFC 6762 6: not a multicast DNS response
    // Our own packet back from the link: even when our names or the host
    // name have changed since it was sent, it claims nothing against us.
    bool own = ctx_.fromOurselves(src);
    if (own && out_.sentByUs(pkt.data(), pkt.size())) return;
    wire::RecordView rv;
    for (unsigned i = 0; pkt.record(i, rv); i++) {
        if (!wire::classIN(rv.rrclass)) continue;  // another class names nothing of ours
        if (Group *g = conflicts_.check(slot, rv, own)) prober_.conflicted(*g, now);
        responder_.heardCopy(slot, src.addr.family, rv, now);
    }
}

}  // namespace mdns
