// Finding our records by name. Instance and type names go through the hash
// index, so the cost of a question does not grow with the number of
// services; only the enumeration name walks them all, as its answer names
// every type.
#include "engine/engine.h"
#include "engine/lookup.h"
#include "wire/constants.h"
#include "wire/name.h"
#include "wire/reader.h"

namespace mdns {

// May the record go out on the slot? Its name is won there and, for an
// SRV, so is the host name it points at (RFC 6762 8, 9).
bool Engine::live(const Record &r, int slot) const {
    return r.group->answeringOn(slot) &&
           (r.kind != wire::RdataKind::Srv || !advertise_ || hostGroup_.answeringOn(slot));
}

void Engine::visitAnswers(int slot, const uint8_t *name, uint16_t type, RecordVisit fn, void *ctx,
                          const uint8_t *target) {
    HostSlot &hs = slots_[slot];
    if (advertise_ && hostGroup_.answeringOn(slot)) {
        bool host = wire::sameName(name, hostName_);
        for (auto &a : hs.addrs()) {
            if (!a.used) continue;
            if (host && typeMatches(type, a.forward.type)) fn(ctx, a.forward);
            if (!host && a.reverseLive() && typeMatches(type, wire::kTypePTR) &&
                wire::sameName(name, a.reverseName))
                fn(ctx, a.reverse);
        }
    }
    // The instance index by the name, or by a PTR's target: that names the
    // one service whose type PTR it can be.
    const uint8_t *instance = target ? target : name;
    uint32_t h = wire::nameHash(instance);
    for (Service *s = nameIndex_[h % limits::kIndexBuckets]; s; s = s->nameChain) {
        if (s->nameHash != h || !s->group.answeringOn(slot) || !serviceOnSlot(*s, slot)) continue;
        if (!wire::sameName(instance, s->fullName)) continue;
        if (target) {
            if (wire::sameName(name, s->typeName)) fn(ctx, s->ptr);
            continue;
        }
        if (typeMatches(type, wire::kTypeSRV) && live(s->srv, slot)) fn(ctx, s->srv);
        if (typeMatches(type, wire::kTypeTXT)) fn(ctx, s->txtRecord);
    }
    if (!typeMatches(type, wire::kTypePTR)) return;
    Service *first = target ? nullptr : typeIndex_[h % limits::kIndexBuckets];
    for (Service *s = first; s; s = s->typeChain) {
        if (s->typeHash != h || !s->group.answeringOn(slot) || !serviceOnSlot(*s, slot)) continue;
        if (wire::sameName(name, s->typeName)) fn(ctx, s->ptr);
    }
    if (!isEnumerationName(name)) return;
    TypeSet seen(scratch_[0]);
    for (Service *s = services_; s; s = s->next) {
        if (!s->group.answeringOn(slot) || !serviceOnSlot(*s, slot)) continue;
        if (wire::sameName(name, s->enumName) && seen.firstOf(s)) fn(ctx, s->enumPtr);
    }
}

// Every record of the slot, host records first: for scans at timer events,
// never per question.
void Engine::visitSlotRecords(int slot, RecordVisit fn, void *ctx) {
    HostSlot &hs = slots_[slot];
    if (advertise_)
        for (auto &a : hs.addrs())
            if (a.used) {
                fn(ctx, a.forward);
                if (a.reverseLive()) fn(ctx, a.reverse);
            }
    for (Service *s = services_; s; s = s->next)
        if (serviceOnSlot(*s, slot))
            for (Record *r : s->records) fn(ctx, *r);
}

}  // namespace mdns
