// The announcer's set of the service types given in one announcement, so
// that the enumeration PTR, which every service of a type holds, goes out
// once a packet round (RFC 6763 9).
#pragma once

#include <cstring>

#include "core_limits.h"
#include "records/service.h"
#include "wire/name.h"

namespace mdns {

class TypeSet {
public:
    static constexpr unsigned kSlots = limits::kTypeSetSlots;

    void clear() { memset(slots_, 0, sizeof slots_); }
    // True the first time a service's type is seen since clear() (or when
    // the set is full).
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
    const Record *slots_[kSlots];
};

}  // namespace mdns
