/*
 * Settles a simultaneous probe by sorting both record sets in place, then walking them in step
 * until the first difference.
 */
#include "engine/tiebreak.h"

#include <cstring>

namespace mdns {

int compareTieRecords(const TieRecord &a, const TieRecord &b) {
    // Masking makes 0x8001 and 0x0001 both class 1.
    int ca = a.rrclass & 0x7FFF, cb = b.rrclass & 0x7FFF;
    if (ca != cb) return ca < cb ? -1 : 1;
    if (a.type != b.type) return a.type < b.type ? -1 : 1;
    uint16_t n = a.len < b.len ? a.len : b.len;
    // An empty rdata may be a null pointer, so memcmp is skipped at length zero.
    int c = n > 0 ? memcmp(a.rdata, b.rdata, n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    if (a.len != b.len) return a.len < b.len ? -1 : 1;
    return 0;
}

namespace {

void sortRecords(TieRecord *r, int n) {
    for (int i = 1; i < n; i++) {
        TieRecord x = r[i];
        int j = i;
        for (; j > 0 && compareTieRecords(r[j - 1], x) > 0; j--) r[j] = r[j - 1];
        r[j] = x;
    }
}

}  // namespace

int compareProbeSets(TieRecord *ours, int numOurs, TieRecord *theirs, int numTheirs) {
    sortRecords(ours, numOurs);
    sortRecords(theirs, numTheirs);
    for (int i = 0; i < numOurs && i < numTheirs; i++) {
        int c = compareTieRecords(ours[i], theirs[i]);
        if (c != 0) return c;
    }
    // Every shared position matched, so the longer set is later: two records against three give
    // -1.
    if (numOurs == numTheirs) return 0;
    return numOurs < numTheirs ? -1 : 1;
}

}  // namespace mdns
