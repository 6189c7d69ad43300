#include "records/store.h"

#include <cstddef>

#include "wire/name.h"

namespace mdns {

namespace {

// The bucket chain links the first record of each name (nextName), the
// records of a name follow the first (next); `link` is what points at a
// record, so it leaves without a walk.
void linkFirst(Record &r, Record **at, Record *nextName) {
    r.first = true;
    r.link = at;
    *at = &r;
    r.nextName = nextName;
    if (nextName) nextName->link = &r.nextName;
}

}  // namespace

Record *RecordStore::find(const uint8_t *name, uint32_t hash) const {
    for (Record *r = buckets_[hash % limits::kIndexBuckets]; r; r = r->nextName)
        if (r->hash == hash && wire::sameName(r->name, name)) return r;
    return nullptr;
}

Record *RecordStore::find(const uint8_t *name) const { return find(name, wire::nameHash(name)); }

// The first of its name: a run of copies behind the old first stays whole.
void RecordStore::add(Record &r) {
    r.hash = wire::nameHash(r.name);
    r.copy = false;
    Record **at = &buckets_[r.hash % limits::kIndexBuckets];
    while (*at && !((*at)->hash == r.hash && wire::sameName((*at)->name, r.name))) at = &(*at)->nextName;
    Record *old = *at;
    r.next = old;
    if (old == nullptr) return linkFirst(r, at, nullptr);
    linkFirst(r, at, old->nextName);
    old->first = false;
    old->nextName = nullptr;
    old->link = &r.next;
}

void RecordStore::addCopy(Record &r, Record &original) {
    r.hash = original.hash;
    r.first = false;
    r.copy = true;
    r.nextName = nullptr;
    r.link = &original.next;
    r.next = original.next;
    if (r.next) r.next->link = &r.next;
    original.next = &r;
}

Record *RecordStore::before(const Record &r) {
    return reinterpret_cast<Record *>(reinterpret_cast<char *>(r.link) - offsetof(Record, next));
}

void RecordStore::remove(Record &r) {
    if (r.link == nullptr) return;
    Record *n = r.next;
    if (!r.first) {
        *r.link = n;
        if (n) n->link = r.link;
    } else if (n) {
        linkFirst(*n, r.link, r.nextName);
    } else {
        *r.link = r.nextName;
        if (r.nextName) r.nextName->link = r.link;
    }
    // The first of a run of copies is no copy of anything that stays.
    if (n && n->copy && !r.copy) n->copy = false;
    r.link = nullptr;
    r.next = r.nextName = nullptr;
    r.first = r.copy = false;
}

}  // namespace mdns
