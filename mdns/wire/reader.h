// A bounds-checked DNS message reader (RFC 1035 4.1). It never reads outside
// the datagram and never modifies it; the first bad byte fails the reader for
// good, and validateMessage() checks a whole packet before anything in it is
// acted on (counts past the end, a label over 63 bytes, a name over 255,
// compression pointers that do not point strictly backwards, an RDLENGTH past
// the end, rdata that does not fill its RDLENGTH exactly).
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/constants.h"

namespace mdns::wire {

struct Question {
    uint8_t name[256];
    uint16_t type = 0;
    uint16_t qclass = 0;  // with the unicast-response bit
};

// rdata whose names were expanded: SRV is 6 bytes and a 255-byte name.
constexpr size_t kMaxExpandedRdata = 6 + 256;

struct RecordView {
    uint8_t name[256];
    uint16_t type = 0;
    uint16_t rrclass = 0;  // with the cache-flush bit
    uint32_t ttl = 0;
    // The rdata with compressed names expanded (PTR, CNAME, NS, SRV), else the
    // bytes in the packet.
    const uint8_t *rdata = nullptr;
    uint16_t rdataLen = 0;
    uint8_t expanded[kMaxExpandedRdata];
};

class MessageReader {
public:
    MessageReader(const uint8_t *data, size_t len) : data_(data), len_(len) {}

    bool readHeader(Header &h);
    bool readQuestion(Question &q);
    // Reads the header and passes over the questions: the next read is the
    // first record.
    bool skipToRecords(Header &h);
    bool readRecord(RecordView &r);

    bool failed() const { return failed_; }
    size_t offset() const { return pos_; }

private:
    bool fail() { failed_ = true; return false; }
    bool readU16(uint16_t &v);
    bool readU32(uint32_t &v);
    bool readNameAt(size_t &pos, size_t limit, uint8_t *out);
    bool checkRdata(RecordView &r, size_t start, size_t end);

    const uint8_t *data_;
    size_t len_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// Walks the whole message; true when every section parses.
bool validateMessage(const uint8_t *data, size_t len);

}  // namespace mdns::wire
