// Simultaneous probe tie-breaking (RFC 6762 8.2), as a pure function.
#pragma once

#include <cstdint>

namespace mdns {

struct TieRecord {
    uint16_t rrclass = 0;  // compared without the top bit
    uint16_t type = 0;
    const uint8_t *rdata = nullptr;  // uncompressed
    uint16_t len = 0;
};

// Orders two records by class, then type, then rdata as raw bytes (a shorter
// rdata that is a prefix of the other is earlier).
int compareTieRecords(const TieRecord &a, const TieRecord &b);

// Sorts both sets and compares them record by record: negative when ours is
// lexicographically earlier (we lose, and probe again after a second), zero
// when they are identical (no conflict), positive when ours is later (we win).
int compareProbeSets(TieRecord *ours, int numOurs, TieRecord *theirs, int numTheirs);

}  // namespace mdns
