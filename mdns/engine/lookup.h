// Finding our records by name, for the engine's own files. Instance and type
// names go through the hash index, so the cost of a question does not grow
// with the number of services; only the enumeration name walks them all, as
// its answer names every type.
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

template <class F>
void Engine::forEachAnswer(int slot, const uint8_t *name, uint16_t type, F f) {
    HostSlot &hs = slots_[slot];
    if (advertise_ && hostGroup_.answering()) {
        bool host = wire::sameName(name, hostName_);
        for (auto &a : hs.addrs) {
            if (!a.used) continue;
            if (host && typeMatches(type, a.forward.type)) f(a.forward);
            if (!host && typeMatches(type, wire::kTypePTR) && wire::sameName(name, a.reverseName))
                f(a.reverse);
        }
    }
    uint32_t h = wire::nameHash(name);
    for (Service *s = nameIndex_[h % limits::kIndexBuckets]; s; s = s->nameChain) {
        if (s->nameHash != h || !s->group.answering() || !serviceOnSlot(*s, slot)) continue;
        if (!wire::sameName(name, s->fullName)) continue;
        if (typeMatches(type, wire::kTypeSRV)) f(s->srv);
        if (typeMatches(type, wire::kTypeTXT)) f(s->txtRecord);
    }
    if (!typeMatches(type, wire::kTypePTR)) return;
    for (Service *s = typeIndex_[h % limits::kIndexBuckets]; s; s = s->typeChain) {
        if (s->typeHash != h || !s->group.answering() || !serviceOnSlot(*s, slot)) continue;
        if (wire::sameName(name, s->typeName)) f(s->ptr);
    }
    if (!isEnumerationName(name)) return;
    TypeSet seen(scratch_[0], sizeof scratch_[0]);
    for (Service *s = services_; s; s = s->next) {
        if (!s->group.answering() || !serviceOnSlot(*s, slot)) continue;
        if (wire::sameName(name, s->enumName) && seen.firstOf(s)) f(s->enumPtr);
    }
}

// Every record held on the slot, host records first.
template <class F>
void Engine::forEachRecordNamed(int slot, const uint8_t *name, F f) {
    forEachAnswer(slot, name, wire::kTypeANY, f);
}

// Every record of the slot, for scans at timer events (not per question).
template <class F>
void forEachSlotRecord(HostSlot &hs, Service *services, bool withHost, F f) {
    if (withHost)
        for (auto &a : hs.addrs)
            if (a.used) {
                f(a.forward);
                f(a.reverse);
            }
    for (Service *s = services; s; s = s->next)
        if (s->ifIndex == 0 || s->ifIndex == hs.config.index)
            for (Record *r : s->records) f(*r);
}

}  // namespace mdns
