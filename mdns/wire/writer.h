// A DNS message writer with name compression (RFC 1035 4.1.4). It never
// writes past its buffer: a question or record that does not fit is not
// written at all and the call returns false, leaving the message as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core_limits.h"
#include "wire/constants.h"

namespace mdns::wire {

enum class RdataKind : uint8_t {
    Raw,   // data/dataLen as they are (A, AAAA, TXT)
    Name,  // target (PTR)
    Srv,   // priority, weight, port, target
    Nsec,  // next name = target, then the type bitmap in data/dataLen
};

// One resource record to write. Names are uncompressed wire names.
struct RecordOut {
    const uint8_t *name = nullptr;
    uint16_t type = 0;
    uint16_t rrclass = kClassIN;  // with the cache-flush bit when wanted
    uint32_t ttl = 0;
    RdataKind kind = RdataKind::Raw;
    const uint8_t *data = nullptr;
    uint16_t dataLen = 0;
    const uint8_t *target = nullptr;
    uint16_t priority = 0, weight = 0, port = 0;  // SRV; port in host byte order
};

enum class Section : uint8_t { Question, Answer, Authority, Additional };

class MessageWriter {
public:
    MessageWriter(uint8_t *buf, size_t capacity) : buf_(buf), cap_(capacity) {}

    // Starts a new message with this ID and flags and all counts zero.
    void begin(uint16_t id, uint16_t flags);
    // Replaces the header flags of the message being written.
    void setFlags(uint16_t flags);
    // Sections must be written in order: questions, answers, authority,
    // additional. Out of order, or when it does not fit, nothing is written.
    bool writeQuestion(const uint8_t *name, uint16_t type, uint16_t qclass);
    bool writeRecord(Section section, const RecordOut &record);

    const uint8_t *data() const { return buf_; }
    size_t size() const { return pos_; }
    size_t capacity() const { return cap_; }
    // Questions and records written since begin().
    int entries() const { return entries_; }
    Section section() const { return section_; }
    // Does the name written at offset off (a question's or record's owner)
    // equal name, ignoring ASCII case?
    bool nameAt(size_t off, const uint8_t *name) const { return off < pos_ && matchesAt(off, name); }

private:
    struct Mark { size_t pos; int targets; };
    Mark mark() const { return {pos_, numTargets_}; }
    bool undo(Mark m) { pos_ = m.pos; numTargets_ = m.targets; return false; }
    bool put8(uint8_t v);
    bool put16(uint16_t v);
    bool put32(uint32_t v);
    bool putBytes(const uint8_t *p, size_t n);
    bool writeName(const uint8_t *name, bool compress);
    bool writeRdata(const RecordOut &r);
    int findSuffix(const uint8_t *suffix, uint16_t hash) const;
    bool matchesAt(size_t off, const uint8_t *name) const;
    void bumpCount(int index);

    uint8_t *buf_;
    size_t cap_;
    size_t pos_ = 0;
    Section section_ = Section::Question;
    int entries_ = 0;
    uint16_t targets_[limits::kMaxCompressionTargets];
    uint16_t targetHashes_[limits::kMaxCompressionTargets];  // of each target's suffix
    int numTargets_ = 0;
};

}  // namespace mdns::wire
