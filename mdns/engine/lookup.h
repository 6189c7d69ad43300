// Helpers of the record walks (lookup.cpp), for the engine's own files.
#pragma once

#include <cstring>

#include "engine/engine.h"
#include "wire/constants.h"
#include "wire/name.h"

namespace mdns {

// Remembers which service types were already given, so the enumeration PTR,
// which every service of a type shares, goes out once in an announcement.
class TypeSet {
public:
    static constexpr unsigned kSlots = limits::kTypeSetSlots;
    static constexpr size_t kBytes = kSlots * sizeof(const Record *);

    // mem: kBytes of scratch, pointer-aligned, free while the set is in use.
    explicit TypeSet(void *mem) : slots_(static_cast<const Record **>(mem)) { memset(mem, 0, kBytes); }
    // True the first time a service's type is seen (or when the set is full).
    bool firstOf(const Service *s) {
        const Record *t = &s->ptr;  // named by the type; its hash is the store's
        unsigned i = t->hash % kSlots;
        for (unsigned n = 0; n < kSlots; n++, i = (i + 1) % kSlots) {
            if (slots_[i] == nullptr) {
                slots_[i] = t;
                return true;
            }
            if (slots_[i]->hash == t->hash && wire::sameName(slots_[i]->name, t->name)) return false;
        }
        return true;
    }

private:
    const Record **slots_;
};
// The announcer lends it one half of the engine's tie-break scratch.
static_assert(TypeSet::kBytes <= limits::kTieBreakScratch, "the type set outgrows the scratch");

inline bool typeMatches(uint16_t want, uint16_t have) {
    return want == wire::kTypeANY || want == have;
}

}  // namespace mdns
