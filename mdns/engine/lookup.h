// Helpers of the record walks (lookup.cpp), for the engine's own files.
#pragma once

#include <cstring>

#include "engine/engine.h"
#include "wire/constants.h"
#include "wire/name.h"

namespace mdns {

// Remembers which service types were already given, so the enumeration PTR,
// which every service of a type shares, goes out once.
class TypeSet {
public:
    TypeSet(void *mem, size_t bytes)
        : slots_(static_cast<const Service **>(mem)), cap_(int(bytes / sizeof(Service *))) {
        memset(mem, 0, bytes);
    }
    // True the first time a service's type is seen (or when the set is full).
    bool firstOf(const Service *s) {
        unsigned i = s->typeHash % unsigned(cap_);
        for (int n = 0; n < cap_; n++, i = (i + 1) % unsigned(cap_)) {
            if (slots_[i] == nullptr) {
                slots_[i] = s;
                return true;
            }
            if (slots_[i]->typeHash == s->typeHash && wire::sameName(slots_[i]->typeName, s->typeName))
                return false;
        }
        return true;
    }

private:
    const Service **slots_;
    int cap_;
};

inline bool typeMatches(uint16_t want, uint16_t have) {
    return want == wire::kTypeANY || want == have;
}

inline bool isEnumerationName(const uint8_t *name) {
    static const uint8_t kLabel[] = "\x09_services\x07_dns-sd\x04_udp";
    for (size_t i = 0; i < sizeof kLabel - 1; i++)
        if (wire::foldAscii(name[i]) != kLabel[i]) return false;
    return true;
}

}  // namespace mdns
