#include "wire/writer.h"

#include <cstring>

#include "wire/name.h"

namespace mdns::wire {

void MessageWriter::begin(uint16_t id, uint16_t flags) {
    pos_ = 0;
    numTargets_ = 0;
    entries_ = 0;
    section_ = Section::Question;
    // With too small a buffer pos_ stays 0, which makes setFlags, writeQuestion and writeRecord do
    // nothing.
    if (cap_ < kHeaderSize) return;
    memset(buf_, 0, kHeaderSize);
    buf_[0] = uint8_t(id >> 8);
    buf_[1] = uint8_t(id);
    buf_[2] = uint8_t(flags >> 8);
    buf_[3] = uint8_t(flags);
    pos_ = kHeaderSize;
}

void MessageWriter::setFlags(uint16_t flags) {
    if (pos_ < kHeaderSize) return;
    buf_[2] = uint8_t(flags >> 8);
    buf_[3] = uint8_t(flags);
}

bool MessageWriter::put8(uint8_t v) {
    if (pos_ >= cap_) return false;
    buf_[pos_++] = v;
    return true;
}

bool MessageWriter::put16(uint16_t v) { return put8(uint8_t(v >> 8)) && put8(uint8_t(v)); }
bool MessageWriter::put32(uint32_t v) { return put16(uint16_t(v >> 16)) && put16(uint16_t(v)); }

bool MessageWriter::putBytes(const uint8_t *p, size_t n) {
    // pos_ never exceeds cap_, so the subtraction cannot wrap, whereas pos_ + n could.
    if (cap_ - pos_ < n) return false;
    memcpy(buf_ + pos_, p, n);
    pos_ += n;
    return true;
}

// Does the name written at off (following our own pointers) equal name?
bool MessageWriter::matchesAt(size_t off, const uint8_t *name) const {
    // Labels and pointers each use up a round; running out counts as no match.
    for (int hops = 0; hops < 128; hops++) {
        uint8_t c = buf_[off];
        if ((c & 0xC0) == 0xC0) {
            off = size_t(c & 0x3F) << 8 | buf_[off + 1];
            continue;
        }
        if (!sameLabel(buf_ + off, name)) return false;
        if (c == 0) return true;
        off += c + 1u;
        name += c + 1u;
    }
    return false;
}

// Only a target whose suffix hashes alike is compared byte by byte.
int MessageWriter::findSuffix(const uint8_t *suffix, uint16_t hash) const {
    for (int i = 0; i < numTargets_; i++)
        if (targetHashes_[i] == hash && matchesAt(targets_[i], suffix)) return targets_[i];
    return -1;
}

bool MessageWriter::writeName(const uint8_t *name, bool compress) {
    // A quick hash of each suffix of the name, from the last label back:
    // each label's length and its first, middle and last bytes (ASCII
    // folded, so names equal but for case hash alike) over the hash of the
    // labels after it. Names that differ elsewhere are told apart by the
    // comparison.
    const uint8_t *labels[128];
    uint16_t hashes[128];
    int n = 0;
    for (const uint8_t *l = name; l[0] != 0; l += l[0] + 1) labels[n++] = l;
    uint32_t h = 0;
    for (int i = n; i-- > 0;) {
        const uint8_t *l = labels[i];
        h = (h ^ (uint32_t(l[0]) << 24 | uint32_t(foldAscii(l[1])) << 16 |
                  uint32_t(foldAscii(l[(l[0] + 1) / 2])) << 8 | foldAscii(l[l[0]]))) * 16777619u;
        hashes[i] = uint16_t(h >> 16);
    }
    // The labels of this name become targets only once the whole name is
    // written: a suffix must not match a name that is still unfinished. The
    // first ones written are labels[0], labels[1] ...
    int at = 0;
    uint16_t fresh[128];
    int numFresh = 0;
    bool ok = true;
    for (; at < n; at++) {
        int target = compress ? findSuffix(labels[at], hashes[at]) : -1;
        if (target >= 0) {
            ok = put16(uint16_t(0xC000 | target));
            break;
        }
        if (compress && pos_ < 0x4000) fresh[numFresh++] = uint16_t(pos_);
        if (!putBytes(labels[at], labels[at][0] + 1u)) return false;
    }
    if (at == n) ok = put8(0);
    if (!ok) return false;
    for (int i = 0; i < numFresh && numTargets_ < limits::kMaxCompressionTargets; i++) {
        targetHashes_[numTargets_] = hashes[i];
        targets_[numTargets_++] = fresh[i];
    }
    return true;
}

void MessageWriter::bumpCount(int index) {
    uint16_t v = uint16_t(buf_[4 + 2 * index] << 8 | buf_[5 + 2 * index]);
    v++;
    buf_[4 + 2 * index] = uint8_t(v >> 8);
    buf_[5 + 2 * index] = uint8_t(v);
    entries_++;
}

bool MessageWriter::writeQuestion(const uint8_t *name, uint16_t type, uint16_t qclass) {
    if (pos_ < kHeaderSize || section_ != Section::Question) return false;
    Mark m = mark();
    // undo also drops targets added since the mark, which would otherwise point at bytes the next
    // write replaces.
    if (!writeName(name, true) || !put16(type) || !put16(qclass)) return undo(m);
    bumpCount(0);
    return true;
}

bool MessageWriter::writeRdata(const RecordOut &r) {
    switch (r.kind) {
    case RdataKind::Raw: return putBytes(r.data, r.dataLen);
    case RdataKind::Name: return writeName(r.target, true);
    case RdataKind::Srv:
        return put16(r.priority) && put16(r.weight) && put16(r.port) && writeName(r.target, true);
    case RdataKind::Nsec:
        // RFC 4034 4.1.1: the next name is written uncompressed.
        return writeName(r.target, false) && putBytes(r.data, r.dataLen);
    }
    return false;
}

bool MessageWriter::writeRecord(Section section, const RecordOut &r) {
    // Repeating the current section is allowed, going back is not.
    if (pos_ < kHeaderSize || section < section_ || section == Section::Question) return false;
    Mark m = mark();
    if (!writeName(r.name, true) || !put16(r.type) || !put16(r.rrclass) || !put32(r.ttl))
        return undo(m);
    // Compression makes the rdata length unknown beforehand, so a zero is written and patched
    // later: with lenPos 40 and pos_ ending at 48, rdlen is 6.
    size_t lenPos = pos_;
    if (!put16(0) || !writeRdata(r)) return undo(m);
    size_t rdlen = pos_ - lenPos - 2;
    buf_[lenPos] = uint8_t(rdlen >> 8);
    buf_[lenPos + 1] = uint8_t(rdlen);
    // Advanced only on success, so a record that did not fit leaves earlier sections open.
    section_ = section;
    bumpCount(int(section));
    return true;
}

}  // namespace mdns::wire
