// The numbered names other responders claim on the link, heard while we
// probe, so that a rename after a conflict (RFC 6762 9) skips them. A name
// is kept as its base (the name with its number taken off) and its number,
// in a ring whose oldest entry gives way: host names in one, instance names
// in another, so that a crowd of either cannot push the other out.
#pragma once

#include <cstdint>

#include "core_limits.h"

namespace mdns {

class ClaimedNames {
public:
    // The ring for the name: host names ("label.local.") apart from the
    // rest. Numbers are "-N" on a host label, " (N)" on an instance label.
    static bool hostShaped(const uint8_t *name);

    // With numberedOnly, a name without a number is left out: it is no
    // candidate of a rename.
    void note(const uint8_t *name, bool numberedOnly = false);
    bool has(const uint8_t *name) const;

    // The (k+1)-th number from `from` on that no entry of the base holds:
    // the base is text (len bytes) joined with rest, as a numbered name
    // numbers it.
    uint32_t kthFree(const uint8_t *text, size_t len, const uint8_t *rest, uint32_t from,
                     uint32_t k) const;

private:
    struct Entry {
        uint32_t base = 0;  // hash of the unnumbered name, | 1; 0 for an unused entry
        uint32_t number = 0;  // 0 for the unnumbered name itself
    };
    static Entry keyOf(const uint8_t *name);
    static uint32_t baseHash(const uint8_t *text, size_t len, const uint8_t *rest);
    bool holds(const Entry &e) const;

    Entry entries_[limits::kClaimedNames];
    int next_ = 0;
};

}  // namespace mdns
