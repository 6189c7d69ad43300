// Finding our records in the store: those that answer a question, and
// those that may hold the data of a record another host sent. A question
// walks the records of its name once, so its cost does not grow with the
// number of services beyond the records of the name it asks for.
#include "engine/context.h"
#include "wire/constants.h"
#include "wire/name.h"
#include "wire/reader.h"

namespace mdns {

bool Context::live(const Record &r, int slot) const {
    return r.group->answeringOn(slot) &&
           (r.kind != wire::RdataKind::Srv || !advertise || hostGroup.answeringOn(slot));
}

// An address of its own, or a service on every interface or on this one.
bool Context::answerable(const Record &r, int slot) const {
    return (r.ownSlot == 0 || r.ownSlot == slot + 1) && servesSlot(*r.group, slot) && live(r, slot);
}

// A copy in the store (the enumeration PTR of a further service of a type)
// is given only when no record of its run was (RFC 6763 9: each type once).
void Context::visitAnswers(int slot, const uint8_t *name, uint32_t hash, uint16_t type,
                           RecordVisit fn, void *ctx) {
    bool runGiven = false;
    for (Record *r = store.find(name, hash); r; r = r->next) {
        if (!r->copy) runGiven = false;
        if (!typeMatches(type, r->type) || (r->copy && runGiven) || !answerable(*r, slot)) continue;
        runGiven = true;
        if (!fn(ctx, *r)) return;
    }
}

// A shared PTR's name may hold one record for every instance of a type:
// the one with this data is found from the name it points at, so a known
// answer costs the same however many services share the type. A type PTR
// (or a subtype's) is held by the instance it names. An enumeration PTR is held by every
// service of the type it names, as copies in one run: each of them that
// answers is visited, from the newest service's (the type's first PTR) on
// to the first.
void Context::visitCopies(int slot, const wire::RecordView &rv, RecordVisit fn, void *ctx) {
    Record *r = store.find(rv.name);
    if (r && rv.type == wire::kTypePTR && !r->unique) {
        Group *g = ownerOf(rv.rdata);
        if (g == nullptr) g = (r = store.find(rv.rdata)) ? r->group : nullptr;
        Service *s = g ? serviceOf(*g) : nullptr;
        if (s == nullptr || r == nullptr) return;
        if (r->type == wire::kTypePTR && r == &s->ptr && wire::sameName(rv.name, s->enumPtr.name)) {
            for (Record *e = &s->enumPtr;; e = RecordStore::before(*e)) {
                if (answerable(*e, slot)) fn(ctx, *e);
                if (!e->copy) return;
            }
        }
        // The type's PTR or a subtype's.
        for (Record *p : s->records())
            if (p->target == s->fullName && answerable(*p, slot) && wire::sameName(rv.name, p->name))
                fn(ctx, *p);
        return;
    }
    for (; r; r = r->next)
        if (r->type == rv.type && answerable(*r, slot)) fn(ctx, *r);
}

}  // namespace mdns
