/*
 * Keeps the collected records in a flat array without duplicates. addRecord looks for an equal
 * record first, then removes it on a goodbye or appends when there is none; lookups scan from a
 * given index, so callers can step through all matches.
 */
#include "records.h"

#include <string.h>

#include "wire/constants.h"
#include "wire/name.h"

namespace browse {
namespace {

bool linkLocal(uint16_t type, const uint8_t *rdata, size_t len) {
    // The mask keeps the top two bits of the second byte: fe80 to febf pass, fec0 does not.
    return type == mdns::wire::kTypeAAAA && len == 16 && rdata[0] == 0xfe &&
           (rdata[1] & 0xc0) == 0x80;
}

bool sameData(const Record &r, uint16_t type, const uint8_t *rdata, size_t len,
              uint32_t ifIndex) {
    // Names in PTR and SRV data are compared as names rather than bytes, so a target that differs
    // only in letter case is not stored twice.
    if (type == mdns::wire::kTypePTR) return mdns::wire::sameName(r.rdata, rdata);
    if (linkLocal(type, rdata, len) && r.ifIndex != ifIndex) return false;
    if (type == mdns::wire::kTypeSRV)
        return len >= 6 && r.rdataLen >= 6 && memcmp(r.rdata, rdata, 6) == 0 &&
               mdns::wire::sameName(r.rdata + 6, rdata + 6);
    return r.rdataLen == len && memcmp(r.rdata, rdata, len) == 0;
}

int findEqual(const RecordTable &t, uint16_t type, const uint8_t *name, const uint8_t *rdata,
              size_t len, uint32_t ifIndex) {
    for (int i = findRecord(t, type, name); i >= 0; i = findRecord(t, type, name, i + 1))
        if (sameData(t.records[i], type, rdata, len, ifIndex)) return i;
    return -1;
}

}  // namespace

bool addRecord(RecordTable &t, uint16_t type, const uint8_t *name, const uint8_t *rdata,
               size_t len, bool goodbye, uint32_t ifIndex) {
    int i = findEqual(t, type, name, rdata, len, ifIndex);
    if (goodbye) {
        if (i < 0) return false;
        // Closing the gap keeps arrival order but moves every later record, so indexes and
        // pointers into the table do not survive a goodbye.
        memmove(&t.records[i], &t.records[i + 1], (t.count - i - 1) * sizeof(Record));
        t.count--;
        return true;
    }
    if (i >= 0) return false;
    // Checked after the search for an equal record, so a repeat arriving at a full table does not
    // set overflowed.
    if (t.count == kMaxRecords || len > kMaxRdata) {
        t.overflowed = true;
        return false;
    }
    Record &r = t.records[t.count++];
    r.type = type;
    r.rdataLen = static_cast<uint16_t>(len);
    r.ifIndex = ifIndex;
    mdns::wire::copyName(r.name, name);
    memcpy(r.rdata, rdata, len);
    return true;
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
