#include "packet.h"

#include "wire/name.h"
#include "wire/reader.h"
#include "wire/writer.h"

namespace browse {
namespace {

using namespace mdns::wire;

// The round in which a record is taken: a PTR record makes an instance's
// SRV and TXT wanted, an SRV record its target's addresses. -1: not kept.
int tier(uint16_t type) {
    if (type == kTypePTR) return 0;
    if (type == kTypeSRV || type == kTypeTXT) return 1;
    return type == kTypeA || type == kTypeAAAA ? 2 : -1;
}

// A and AAAA data must have their exact sizes to be shown as addresses.
bool sane(const RecordView &r) {
    if (r.type == kTypeA) return r.rdataLen == 4;
    if (r.type == kTypeAAAA) return r.rdataLen == 16;
    // Six fixed bytes come before the target name, which recordTarget expects at offset 6.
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

Change takeResponse(const uint8_t *data, size_t len, const Intake &from, const Options &o,
                    RecordTable &table, Micros now) {
    PacketIndex pkt;
    if (!pkt.build(data, len)) return Change::None;
    const Header &h = pkt.header();
    if ((from.id >= 0 && h.id != from.id) || !(h.flags & kFlagQR) ||
        (h.flags & (kOpcodeMask | kRcodeMask)))
        return Change::None;
    Change most = Change::None;
    for (int round = 0; round < 3; round++) {
        RecordView r;
        for (unsigned i = 0; pkt.record(i, r); i++) {
            if (tier(r.type) != round || (r.rrclass & ~kClassTopBit) != kClassIN || !sane(r) ||
                !wanted(o, table, r.type, r.name))
                continue;
            Change c = addRecord(table, r.type, r.name, r.rdata, r.rdataLen, r.ttl, now,
                                 from.ifIndex);
            if (c > most) most = c;
        }
    }
    return most;
}

}  // namespace browse
