// A bounds-checked DNS message reader (RFC 1035 4.1). It never reads outside
// the datagram and never modifies it; the first bad byte fails the reader for
// good. A received packet is checked whole and indexed once (PacketIndex)
// before anything in it is acted on: counts past the end, a label over 63
// bytes, a name over 255, compression pointers that do not point strictly
// backwards, an RDLENGTH past the end, rdata that does not fill its RDLENGTH
// exactly each refuse the whole packet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core_limits.h"
#include "wire/constants.h"

namespace mdns::wire {

struct Question {
    uint8_t name[256];
    uint16_t type = 0;
    uint16_t qclass = 0;  // with the unicast-response bit
};

// A question or record multicast DNS takes: class IN or ANY, the top bit
// aside (RFC 6762 10.2). Other classes (CH, HS) name no record of ours.
bool classIN(uint16_t rrclass);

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
    // Reads from offset `at` on (readHeader starts over at 0).
    MessageReader(const uint8_t *data, size_t len, size_t at = 0)
        : data_(data), len_(len), pos_(at) {}

    bool readHeader(Header &h);
    bool readQuestion(Question &q);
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

// A received message, checked whole and indexed: its header and where each
// question and record starts, so that a handler goes straight to the entries
// it reads instead of parsing everything before them. Records are numbered
// across the sections: the answers, then the authority records, then the
// additional ones. The first limits::kMaxPacketEntries entries are indexed;
// those after them are checked like the rest but not read: the message
// reads as if its header counted only the entries indexed. The first
// questions are kept as decoded when the message was checked.
class PacketIndex {
public:
    // False, and nothing indexed, when any part of the message is bad, or
    // it is longer than a UDP datagram can be.
    bool build(const uint8_t *data, size_t len);

    const Header &header() const { return h_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return len_; }
    unsigned questions() const { return qd_; }
    unsigned answers() const { return an_; }
    unsigned authorities() const { return ns_; }
    unsigned records() const { return unsigned(an_) + ns_ + ar_; }

    // Question i: kept decoded, or decoded into `spare`; null when i is
    // not below questions().
    const Question *question(unsigned i, Question &spare) const;
    // Record i, for i below records(); false otherwise.
    bool record(unsigned i, RecordView &r) const;

private:
    const uint8_t *data_ = nullptr;
    size_t len_ = 0;
    Header h_;
    uint16_t qd_ = 0, an_ = 0, ns_ = 0, ar_ = 0;
    uint16_t at_[limits::kMaxPacketEntries];
    Question decoded_[limits::kDecodedQuestions];
    static_assert(limits::kDecodedQuestions <= limits::kMaxPacketEntries);
};

// Checks the whole message; true when every section parses.
bool validateMessage(const uint8_t *data, size_t len);

}  // namespace mdns::wire
