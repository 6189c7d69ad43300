// The records collected from the answers, kept once each in arrival order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace browse {

// Enough for a busy link's types, or a few dozen resolved instances.
constexpr int kMaxRecords = 256;
// TXT data larger than this (RFC 6763 6.2 advises well under 1300 bytes) is
// not kept; names and addresses always fit.
constexpr size_t kMaxRdata = 1300;

struct Record {
    uint16_t type;
    uint16_t rdataLen;
    uint32_t ifIndex;    // the interface the record arrived on, 0 if unknown
    uint8_t name[256];   // owner, uncompressed wire form
    // PTR: the target name; SRV: priority, weight, port (network order), then
    // the target name; A, AAAA, TXT: the bytes as sent.
    uint8_t rdata[kMaxRdata];
};

struct RecordTable {
    int count = 0;
    bool overflowed = false;  // a record was dropped for want of room
    Record records[kMaxRecords];
};

// Adds the record unless an equal one is held. A goodbye (TTL 0) removes an
// equal record instead. An IPv6 link-local address is only equal to one heard
// on the same interface: it means a different host on another link. Returns
// true when the table changed.
bool addRecord(RecordTable &table, uint16_t type, const uint8_t *name, const uint8_t *rdata,
               size_t rdataLen, bool goodbye, uint32_t ifIndex = 0);

// An AAAA record of an address in fe80::/10, which is reachable only through
// the interface it was heard on.
bool isLinkLocal(const Record &r);

// The first record at index from or later with this type and owner name;
// -1 when there is none.
int findRecord(const RecordTable &table, uint16_t type, const uint8_t *name, int from = 0);

// The target name inside a PTR or SRV record's data.
const uint8_t *recordTarget(const Record &r);

}  // namespace browse
