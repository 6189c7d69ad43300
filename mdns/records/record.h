// One resource record we publish. The owner name and the data live in the
// storage of whoever holds the record (the host's interface slots, a
// service's record set or the caller's subtype records); the record points
// at them, and the record store (records/store.h) finds it by its name. Per-interface timing
// (last multicast, scheduled answer) sits beside it in the same storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core_limits.h"
#include "wire/reader.h"
#include "wire/writer.h"

namespace mdns {

// Milliseconds of the engine's clock, kept in 32 bits to halve the per-record
// state; differences are taken modulo 2^32, which is exact for the second-
// and-minute intervals they serve.
using Millis = uint32_t;
inline bool notAfter(Millis a, Millis b) { return int32_t(a - b) <= 0; }

struct IfTimes {
    // When last multicast over IPv4 and over IPv6 (RFC 6762 6.2 limits each
    // family's caches apart): valid when the slot's bit is set in sentMask,
    // 0 for a family not multicast on since.
    Millis lastMulticast[2] = {};
    Millis due = 0;  // valid when the slot's bit is set in pendingMask
};

struct Group;

// The narrow fields first, then the pointers and the 32-bit ones: no
// padding between them (the host's table holds a thousand records), and the
// bytes at offsets the devices' compact (MIPS16e) loads reach directly.
// Every field starts at zero, which makes a record cheap to clear.
struct Record {
    wire::RdataKind kind = wire::RdataKind::Raw;
    bool unique = false;
    // 1 + the one interface slot it belongs to, or 0 for all.
    uint8_t ownSlot = 0;
    bool queued : 1 = false;          // on the engine's list of answers due
    bool first : 1 = false;           // the store: first of its name
    bool copy : 1 = false;            // the store: the same as the record before it
    uint16_t type = 0;
    uint16_t dataLen = 0;
    uint16_t port = 0;                // SRV, host byte order
    uint16_t sentMask = 0;            // slots where it has been multicast
    // Of the slots with an answer scheduled, those where it is owed to the
    // link or to a querier no truncated-query entry holds: no known answer
    // takes it back.
    uint16_t sharedMask = 0;
    uint16_t ttl = 0;                 // seconds (4,500 at most)
    const uint8_t *name = nullptr;
    union {
        const uint8_t *data = nullptr;  // Raw: A, AAAA, TXT
        const uint8_t *target;          // PTR and SRV
    };
    Group *group = nullptr;           // whose probing decides when it may be used
    IfTimes *times = nullptr;         // one per interface slot, or one for `slot`
    Record *pendingNext = nullptr;    // the engine's list of records with answers due
    // The record store's links (records/store.h): the next record of the
    // same name; for the first of a name, the first of the bucket's next
    // name; what points at it, null while it is not in the store.
    Record *next = nullptr;
    Record *nextName = nullptr;
    Record **link = nullptr;
    uint32_t hash = 0;                // of the name, while in the store
    // Slots and address families with a multicast answer scheduled: the
    // bits of familyBits (an answer goes out on the family it was asked on).
    uint32_t pendingMask = 0;
    uint32_t knownMark = 0;           // == engine generation: listed as a known answer
    // == engine generation: in the answer section of the packet being
    // built; == generation + 1: in its additional section.
    uint32_t mark = 0;

    IfTimes &at(int s) { return times[ownSlot == 0 ? s : 0]; }
    // Multicast on the slot over the family (4 or 6; 0: either) less than
    // `window` ago?
    bool sentWithin(int s, uint8_t family, Millis window, Millis nowMs);
    // From when it may go over the family again: a window after its last
    // multicast there, or now.
    Millis allowedFrom(int s, uint8_t family, Millis window, Millis nowMs);
    // Multicast on the slot over the family (0: both) at `when`.
    void noteMulticast(int s, uint8_t family, Millis when);
};

static_assert(limits::kMaxInterfaces <= 8 * sizeof(Record::sentMask) &&
                  2 * limits::kMaxInterfaces <= 8 * sizeof(Record::pendingMask),
              "a record's interface masks need a bit per interface slot (and family)");

// A slot's bits in Record::pendingMask for an address family (4 or 6), or
// for both (0).
inline uint32_t familyBits(int slot, uint8_t family) {
    return (family == 4 ? 1u : family == 6 ? 2u : 3u) << (2 * slot);
}

// Forgets where the record was multicast and the answers scheduled for it
// (a new name, a withdrawal).
inline void clearRecordState(Record &r) {
    r.sentMask = 0;
    r.pendingMask = 0;
}

// The record as it goes on the wire, with the given TTL and class bits.
wire::RecordOut recordOut(const Record &r, uint32_t ttl, bool cacheFlush);

// Rdata without compression, as in a tie-break (RFC 6762 8.2) or a known
// answer check. Returns the length; out holds at least 6 + 256 bytes or the
// TXT length.
size_t canonicalRdata(const Record &r, uint8_t *out);

// Same rdata as a received record (names compared ignoring ASCII case)?
bool sameRdata(const Record &r, const wire::RecordView &v);

}  // namespace mdns
