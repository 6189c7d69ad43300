#include "wire/reader.h"

#include <cstring>

#include "core_limits.h"
#include "wire/name.h"

namespace mdns::wire {

bool MessageReader::readU16(uint16_t &v) {
    if (failed_ || pos_ > len_ || len_ - pos_ < 2) return fail();
    v = uint16_t(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
}

bool MessageReader::readU32(uint32_t &v) {
    uint16_t hi, lo;
    if (!readU16(hi) || !readU16(lo)) return false;
    v = uint32_t(hi) << 16 | lo;
    return true;
}

bool MessageReader::readHeader(Header &h) {
    pos_ = 0;
    return readU16(h.id) && readU16(h.flags) && readU16(h.qdCount) && readU16(h.anCount) &&
           readU16(h.nsCount) && readU16(h.arCount);
}

// Reads a possibly compressed name starting at pos, whose in-place part must
// end before limit. Each compression pointer must point past the header and
// before both its own position and the previous pointer's target, so every
// jump goes strictly backwards and no loop is possible.
bool MessageReader::readNameAt(size_t &pos, size_t limit, uint8_t *out) {
    size_t p = pos, end = limit, barrier = len_, outLen = 0;
    bool jumped = false;
    for (;;) {
        if (p >= end) return fail();
        uint8_t c = data_[p];
        if (c == 0) {
            out[outLen] = 0;
            if (!jumped) pos = p + 1;
            return true;
        }
        if ((c & 0xC0) == 0xC0) {
            if (p + 1 >= end) return fail();
            size_t target = size_t(c & 0x3F) << 8 | data_[p + 1];
            if (target < kHeaderSize || target >= p || target >= barrier) return fail();
            if (!jumped) pos = p + 2;
            jumped = true;
            barrier = target;
            p = target;
            end = len_;
            continue;
        }
        if ((c & 0xC0) != 0) return fail();  // extended label types (RFC 6891 obsoletes them)
        if (end - p - 1 < c) return fail();
        if (outLen + 1 + c + 1 > limits::kMaxName) return fail();
        memcpy(out + outLen, data_ + p, c + 1u);
        outLen += c + 1u;
        p += c + 1u;
    }
}

bool MessageReader::readQuestion(Question &q) {
    if (failed_ || !readNameAt(pos_, len_, q.name)) return fail();
    return readU16(q.type) && readU16(q.qclass);
}

bool MessageReader::readRecord(RecordView &r) {
    uint16_t rdlen;
    if (failed_ || !readNameAt(pos_, len_, r.name)) return fail();
    if (!readU16(r.type) || !readU16(r.rrclass) || !readU32(r.ttl) || !readU16(rdlen))
        return false;
    if (len_ - pos_ < rdlen) return fail();
    size_t start = pos_;
    pos_ += rdlen;
    return checkRdata(r, start, start + rdlen);
}

// Checks that the rdata of the known types fills its RDLENGTH exactly, and
// expands the names in the rdata of the types whose data we compare.
bool MessageReader::checkRdata(RecordView &r, size_t start, size_t end) {
    size_t q = start, len = end - start;
    r.rdata = data_ + start;
    r.rdataLen = uint16_t(len);
    switch (r.type) {
    case kTypeA: return len == 4 || fail();
    case kTypeAAAA: return len == 16 || fail();
    case kTypePTR:
    case kTypeCNAME:
    case kTypeNS:
        if (!readNameAt(q, end, r.expanded) || q != end) return fail();
        r.rdata = r.expanded;
        r.rdataLen = uint16_t(nameLength(r.expanded));
        return true;
    case kTypeSRV:
        if (len < 7) return fail();
        memcpy(r.expanded, data_ + start, 6);
        q += 6;
        if (!readNameAt(q, end, r.expanded + 6) || q != end) return fail();
        r.rdata = r.expanded;
        r.rdataLen = uint16_t(6 + nameLength(r.expanded + 6));
        return true;
    case kTypeTXT:
        while (q < end) q += 1u + data_[q];
        return q == end || fail();
    case kTypeNSEC: {
        uint8_t scratch[256];
        if (!readNameAt(q, end, scratch)) return fail();
        while (q < end) {
            if (end - q < 2) return fail();
            // RFC 4034 4.1.2 forbids empty blocks, but some responders send
            // one ahead of the real block; refusing it would drop their whole
            // answer, so only the bounds are enforced.
            uint8_t blen = data_[q + 1];
            if (blen > 32 || end - q - 2 < blen) return fail();
            q += 2u + blen;
        }
        return true;
    }
    default: return true;
    }
}

bool PacketIndex::build(const uint8_t *data, size_t len) {
    data_ = data;
    len_ = len;
    h_ = Header();
    qd_ = an_ = ns_ = ar_ = 0;
    MessageReader rd(data, len);
    Header h;
    if (data == nullptr || len > UINT16_MAX || !rd.readHeader(h)) return false;
    const uint16_t counts[4] = {h.qdCount, h.anCount, h.nsCount, h.arCount};
    uint16_t indexed[4] = {};
    unsigned n = 0;
    Question q;
    RecordView r;
    for (int section = 0; section < 4; section++)
        for (unsigned i = 0; i < counts[section]; i++) {
            size_t at = rd.offset();
            bool ok = section > 0 ? rd.readRecord(r)
                                  : rd.readQuestion(n < limits::kDecodedQuestions ? decoded_[n] : q);
            if (!ok) return false;
            if (n == limits::kMaxPacketEntries) continue;
            at_[n++] = uint16_t(at);
            indexed[section]++;
        }
    h_ = h;
    qd_ = indexed[0];
    an_ = indexed[1];
    ns_ = indexed[2];
    ar_ = indexed[3];
    return true;
}

const Question *PacketIndex::question(unsigned i, Question &spare) const {
    if (i >= qd_) return nullptr;
    if (i < limits::kDecodedQuestions) return &decoded_[i];
    MessageReader rd(data_, len_, at_[i]);
    return rd.readQuestion(spare) ? &spare : nullptr;
}

bool PacketIndex::record(unsigned i, RecordView &r) const {
    if (i >= records()) return false;
    MessageReader rd(data_, len_, at_[qd_ + i]);
    return rd.readRecord(r);
}

bool validateMessage(const uint8_t *data, size_t len) {
    PacketIndex index;
    return index.build(data, len);
}

bool classIN(uint16_t rrclass) {
    uint16_t c = rrclass & uint16_t(~kClassTopBit);
    return c == kClassIN || c == kClassANY;
}

}  // namespace mdns::wire
