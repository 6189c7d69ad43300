// The records collected from the answers, kept once each until their TTL
// runs out (RFC 6762 10), in arrival order but for the places of records
// pushed out for room.
#pragma once

#include <cstddef>
#include <cstdint>

namespace browse {

using Micros = int64_t;  // on the monotonic clock

// Enough for a busy link's types, or a few dozen resolved instances.
constexpr int kMaxRecords = 256;
// One owner name's records (the instances of a type, or one instance's SRV
// records) take at most half of the table, so that junk sent under one name
// leaves room for the SRV, TXT and addresses that a resolve needs; a link
// rarely carries more than a hundred instances of one type.
constexpr int kMaxRecordsPerName = kMaxRecords / 2;
// TXT data larger than this (RFC 6763 6.2 advises well under 1300 bytes) is
// not kept; names and addresses always fit.
constexpr size_t kMaxRdata = 1300;

struct Record {
    uint16_t type;
    uint16_t rdataLen;
    uint32_t ifIndex;    // the interface the record arrived on, 0 if unknown
    uint32_t ttl;        // seconds, as last heard
    Micros received;     // when it was last heard; it expires ttl seconds later
    uint8_t name[256];   // owner, uncompressed wire form
    // PTR: the target name; SRV: priority, weight, port (network order), then
    // the target name; A, AAAA, TXT: the bytes as sent.
    uint8_t rdata[kMaxRdata];
};

struct RecordTable {
    int count = 0;
    bool overflowed = false;  // a record was dropped, or pushed out, for want of room
    Record records[kMaxRecords];
};

enum class Change : uint8_t {
    None,
    Refreshed,  // a held record heard again: its TTL starts anew (or ends in 1 s)
    Added,      // a record not held before
};

// Adds the record, or refreshes an equal one already held. A goodbye (TTL
// 0) leaves an equal record one more second (RFC 6762 10.1), in which its
// responder may still correct it. An IPv6 link-local address is only equal
// to one heard on the same interface: it means a different host on another
// link. When the owner name has kMaxRecordsPerName records, or the table is
// full, the one that expires soonest (of those, the oldest) makes room,
// unless the newcomer would expire sooner still: a burst of short-lived junk
// cannot push out what lives longer.
Change addRecord(RecordTable &table, uint16_t type, const uint8_t *name, const uint8_t *rdata,
                 size_t rdataLen, uint32_t ttl, Micros now, uint32_t ifIndex = 0);

// Removes the records whose TTL has run out by now; returns how many.
int expireRecords(RecordTable &table, Micros now);

// When the next record expires; INT64_MAX when none is held.
Micros nextExpiry(const RecordTable &table);

Micros expiryOf(const Record &r);

// An AAAA record of an address in fe80::/10, which is reachable only through
// the interface it was heard on.
bool isLinkLocal(const Record &r);

// The first record at index from or later with this type and owner name;
// -1 when there is none.
int findRecord(const RecordTable &table, uint16_t type, const uint8_t *name, int from = 0);

// The target name inside a PTR or SRV record's data.
const uint8_t *recordTarget(const Record &r);

}  // namespace browse
