// Every record we publish, found by its name through one hash index: the
// host's address and reverse-mapping records, each service's SRV, TXT, PTR,
// subtype PTRs and enumeration PTR. The records stay where their owners keep
// them (the host's interface slots, a service's record set, the caller's
// subtype records); the store links them through fields of their own
// (Record's store links), so it allocates nothing, and adding or removing a
// record costs the same however many records share its name.
//
// The records of one name follow each other, the newest first; a bucket
// chains the first record of each of its names, so a lookup passes over one
// record per name. Records that hold the same (name, type and data: the
// enumeration PTR that every service of a type holds) form a run, the
// others behind the first and marked as its copies, so that a walk gives
// each such record once by skipping the copies of one it gave.
#pragma once

#include <cstdint>

#include "core_limits.h"
#include "records/record.h"

namespace mdns {

class RecordStore {
public:
    // The record's name must stay as it is while the record is in the store:
    // remove it before its name changes, add it again after.
    void add(Record &r);
    // r holds what `original` (in the store) holds: it goes right behind it.
    void addCopy(Record &r, Record &original);
    // Nothing happens to a record not in the store.
    void remove(Record &r);

    // The first record of the name, whose hash is wire::nameHash(name), or
    // null; the others of the name follow through Record::next.
    Record *find(const uint8_t *name, uint32_t hash) const;
    Record *find(const uint8_t *name) const;
    // The record in front of r among those of its name; r is in the store
    // and not the first of its name (a copy never is).
    static Record *before(const Record &r);

private:
    Record *buckets_[limits::kIndexBuckets] = {};
};

}  // namespace mdns
