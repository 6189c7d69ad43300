#include "engine/claims.h"

#include "records/labels.h"
#include "wire/constants.h"
#include "wire/name.h"

namespace mdns {

bool ClaimedNames::hostShaped(const uint8_t *name) {
    return name[0] != 0 && wire::sameName(name + 1 + name[0], wire::kLocalName);
}

uint32_t ClaimedNames::baseHash(const uint8_t *text, size_t len, const uint8_t *rest) {
    uint32_t h = wire::nameHash(rest);
    for (size_t i = 0; i < len; i++) h = (h ^ wire::foldAscii(text[i])) * 16777619u;  // FNV-1a
    return (h ^ uint32_t(len)) | 1;
}

ClaimedNames::Entry ClaimedNames::keyOf(const uint8_t *name) {
    size_t len = name[0];
    uint32_t n = labelNumber(name, hostShaped(name), &len);
    // The root name (a record of a crafted packet may have it) has no first
    // label and nothing after it.
    const uint8_t *rest = name[0] != 0 ? name + 1 + name[0] : name;
    return {baseHash(name + 1, len, rest), n};
}

bool ClaimedNames::holds(const Entry &e) const {
    for (const Entry &x : entries_)
        if (x.base == e.base && x.number == e.number) return true;
    return false;
}

void ClaimedNames::note(const uint8_t *name, bool numberedOnly) {
    Entry e = keyOf(name);
    if ((numberedOnly && e.number == 0) || holds(e)) return;
    entries_[next_] = e;
    next_ = (next_ + 1) % limits::kClaimedNames;
}

bool ClaimedNames::has(const uint8_t *name) const { return holds(keyOf(name)); }

// The answer n is the least with k + 1 free numbers in [from, n]: start at
// from + k and add the claims found up to the candidate until none more are
// (the entries are distinct, so each is counted once).
uint32_t ClaimedNames::kthFree(const uint8_t *text, size_t len, const uint8_t *rest,
                               uint32_t from, uint32_t k) const {
    uint32_t base = baseHash(text, len, rest);
    for (uint32_t n = from + k;;) {
        uint32_t taken = 0;
        for (const Entry &x : entries_) taken += x.base == base && x.number >= from && x.number <= n;
        if (from + k + taken == n) return n;
        n = from + k + taken;
    }
}

}  // namespace mdns
