#include "packet.h"

#include "wire/name.h"
#include "wire/reader.h"
#include "wire/writer.h"

namespace browse {
namespace {

using namespace mdns::wire;

bool wanted(uint16_t type) {
    return type == kTypePTR || type == kTypeSRV || type == kTypeTXT || type == kTypeA ||
           type == kTypeAAAA;
}

// A and AAAA data must have their exact sizes to be shown as addresses.
bool sane(const RecordView &r) {
    if (r.type == kTypeA) return r.rdataLen == 4;
    if (r.type == kTypeAAAA) return r.rdataLen == 16;
    if (r.type == kTypeSRV) return r.rdataLen > 6;
    return true;
}

}  // namespace

size_t buildQuery(uint8_t *buf, size_t capacity, uint16_t id, const browse::Question &q) {
    MessageWriter w(buf, capacity);
    w.begin(id, 0);
    if (!w.writeQuestion(q.name, q.type, kClassIN)) return 0;
    return w.size();
}

bool takeResponse(const uint8_t *data, size_t len, const Intake &from, RecordTable &table) {
    PacketIndex pkt;
    if (!pkt.build(data, len)) return false;
    const Header &h = pkt.header();
    if ((from.id >= 0 && h.id != from.id) || !(h.flags & kFlagQR) ||
        (h.flags & (kOpcodeMask | kRcodeMask)))
        return false;
    bool changed = false;
    RecordView r;
    for (unsigned i = 0; pkt.record(i, r); i++) {
        if (!wanted(r.type) || (r.rrclass & ~kClassTopBit) != kClassIN || !sane(r)) continue;
        if (from.onlyPtrOwner && (r.type != kTypePTR || !sameName(r.name, from.onlyPtrOwner)))
            continue;
        changed |= addRecord(table, r.type, r.name, r.rdata, r.rdataLen, r.ttl == 0, from.ifIndex);
    }
    return changed;
}

}  // namespace browse
