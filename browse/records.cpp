/*
 * Decides whether an incoming record refreshes a held one, takes a free slot, replaces another or
 * is dropped, and retires records by time. addRecord looks for an equal record first and only then
 * asks roomFor for a slot. No expiry time is stored: expiryOf derives it from ttl and received,
 * and eviction and expiry both rely on it. Adding may overwrite a slot and expiring may shift
 * later ones down, so an index into the table should not be kept across these calls.
 */
#include "records.h"

#include <string.h>

#include "types.h"
#include "wire/constants.h"
#include "wire/name.h"

namespace browse {
namespace {

// The mask keeps the top two bits of the second byte, so 0x80 to 0xbf match and 0xc0 does not.
bool linkLocal(uint16_t type, const uint8_t *rdata, size_t len) {
    return type == mdns::wire::kTypeAAAA && len == 16 && rdata[0] == 0xfe &&
           (rdata[1] & 0xc0) == 0x80;
}

bool sameData(const Record &r, uint16_t type, const uint8_t *rdata, size_t len,
              uint32_t ifIndex) {
    if (type == mdns::wire::kTypePTR) return mdns::wire::sameName(r.rdata, rdata);
    if (linkLocal(type, rdata, len) && r.ifIndex != ifIndex) return false;
    if (type == mdns::wire::kTypeSRV)
        return len >= 6 && r.rdataLen >= 6 && memcmp(r.rdata, rdata, 6) == 0 &&
               mdns::wire::sameName(r.rdata + 6, rdata + 6);
    return r.rdataLen == len && memcmp(r.rdata, rdata, len) == 0;
}

int findEqual(const RecordTable &t, uint16_t type, const uint8_t *name, const uint8_t *rdata,
              size_t len, uint32_t ifIndex) {
    // Several records can share type and owner, so the search resumes after each one whose data
    // differs.
    for (int i = findRecord(t, type, name); i >= 0; i = findRecord(t, type, name, i + 1))
        if (sameData(t.records[i], type, rdata, len, ifIndex)) return i;
    return -1;
}

// Whether record a is to go before record b: it expires sooner, or as soon
// and was heard before.
bool goesFirst(const Record &a, const Record &b) {
    Micros x = expiryOf(a), y = expiryOf(b);
    return x < y || (x == y && a.received < b.received);
}

// The record to make room for a newcomer, of the newcomer's owner name when
// that has its share, else of the whole table; -1 while there is room.
int roomFor(const RecordTable &t, const uint8_t *name) {
    int sameOwner = 0, soonestOfName = -1, soonest = -1;
    for (int i = 0; i < t.count; i++) {
        const Record &r = t.records[i];
        if (soonest < 0 || goesFirst(r, t.records[soonest])) soonest = i;
        if (!mdns::wire::sameName(r.name, name)) continue;
        sameOwner++;
        if (soonestOfName < 0 || goesFirst(r, t.records[soonestOfName])) soonestOfName = i;
    }
    // The share is tested first: at 128 records of one owner, that owner loses one even while the
    // table has free slots.
    if (sameOwner >= kMaxRecordsPerName) return soonestOfName;
    return t.count == kMaxRecords ? soonest : -1;
}

void heard(Record &r, uint32_t ttl, Micros now) {
    r.ttl = ttl;
    r.received = now;
}

}  // namespace

// The TTL is widened to 64 bits before multiplying, as a long one in microseconds would not fit
// 32.
Micros expiryOf(const Record &r) { return r.received + static_cast<Micros>(r.ttl) * mdns::kSecond; }

Change addRecord(RecordTable &t, uint16_t type, const uint8_t *name, const uint8_t *rdata,
                 size_t len, uint32_t ttl, Micros now, uint32_t ifIndex) {
    int i = findEqual(t, type, name, rdata, len, ifIndex);
    if (i >= 0) {
        Record &r = t.records[i];
        // A repeated goodbye does not prolong the record: one at 10 s sets the end to 11 s, and
        // another at 10.5 s finds 11 > 11.5 false.
        if (ttl > 0) heard(r, ttl, now);
        else if (expiryOf(r) > now + mdns::kSecond) heard(r, 1, now);  // RFC 6762 10.1
        return Change::Refreshed;
    }
    if (ttl == 0) return Change::None;
    // Tested before roomFor, so an oversized record evicts nothing and the memcpy below stays
    // within rdata.
    if (len > kMaxRdata) {
        t.overflowed = true;
        return Change::None;
    }
    int slot = roomFor(t, name);
    if (slot >= 0) {
        t.overflowed = true;
        // With a held end of 100 s, a TTL of 40 heard at 50 s ends at 90 and is dropped; equal
        // ends let the newcomer in.
        if (expiryOf(t.records[slot]) > now + static_cast<Micros>(ttl) * mdns::kSecond)
            return Change::None;
    } else {
        slot = t.count++;
    }
    Record &r = t.records[slot];
    r.type = type;
    r.rdataLen = static_cast<uint16_t>(len);
    r.ifIndex = ifIndex;
    heard(r, ttl, now);
    mdns::wire::copyName(r.name, name);
    memcpy(r.rdata, rdata, len);
    return Change::Added;
}

int expireRecords(RecordTable &t, Micros now) {
    int kept = 0;
    for (int i = 0; i < t.count; i++) {
        if (expiryOf(t.records[i]) <= now) continue;
        if (kept != i) t.records[kept] = t.records[i];
        kept++;
    }
    int removed = t.count - kept;
    t.count = kept;
    return removed;
}

Micros nextExpiry(const RecordTable &t) {
    Micros next = INT64_MAX;
    for (int i = 0; i < t.count; i++)
        if (expiryOf(t.records[i]) < next) next = expiryOf(t.records[i]);
    return next;
}

int findRecord(const RecordTable &t, uint16_t type, const uint8_t *name, int from) {
    for (int i = from < 0 ? 0 : from; i < t.count; i++)
        if (t.records[i].type == type && mdns::wire::sameName(t.records[i].name, name)) return i;
    return -1;
}

bool isLinkLocal(const Record &r) { return linkLocal(r.type, r.rdata, r.rdataLen); }

const uint8_t *recordTarget(const Record &r) {
    return r.type == mdns::wire::kTypeSRV ? r.rdata + 6 : r.rdata;
}

}  // namespace browse
