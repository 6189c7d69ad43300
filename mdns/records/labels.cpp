/*
 * Builds length-prefixed labels: the host's own, and numbered ones whose suffix labelNumber reads
 * back in the form numberedLabel writes.
 */
#include "records/labels.h"

#include <cstdio>
#include <cstring>

#include "core_limits.h"
#include "wire/name.h"

namespace mdns {

void makeHostLabel(const char *text, RandomSource &random, uint8_t *out) {
    static const uint8_t kLocalhost[] = "\x09localhost";
    domainlabel l;
    if (!wire::makeLabelFromLiteral(&l, text) || l.c[0] == 0 || wire::sameLabel(l.c, kLocalhost)) {
        static uint32_t digits = 0;
        // The bit above the 24 random ones marks the value as drawn, so a draw of 0 is kept and
        // prints as 000000.
        if (digits == 0) digits = random.between(0, 0xFFFFFF) | 0x1000000;
        char buf[16];
        snprintf(buf, sizeof buf, "device-%06x", unsigned(digits & 0xFFFFFF));
        wire::makeLabelFromLiteral(&l, buf);
    }
    memcpy(out, l.c, l.c[0] + 1u);
}

uint32_t labelNumber(const uint8_t *label, bool host, size_t *base) {
    const uint8_t *t = label + 1;
    size_t i = label[0];
    if (!host && (i < 4 || t[--i] != ')')) return 0;
    size_t end = i;
    uint32_t n = 0, scale = 1;
    // Nine digits at most keep n and scale within 32 bits; a tenth fails the separator check
    // below, giving 0.
    while (i > 0 && t[i - 1] >= '0' && t[i - 1] <= '9' && end - i < 9) {
        n += uint32_t(t[--i] - '0') * scale;
        scale *= 10;
    }
    if (n == 0 || i < 2 || (host ? t[i - 1] != '-' : t[i - 1] != '(' || t[i - 2] != ' ')) return 0;
    // "Printer (2)" gives base 7, "alpha-2" gives 5.
    if (base) *base = host ? i - 1 : i - 2;
    return n;
}

void numberedLabel(const uint8_t *text, size_t len, bool host, uint32_t n, uint8_t *out) {
    char suffix[16];
    size_t sl = size_t(snprintf(suffix, sizeof suffix, host ? "-%u" : " (%u)", unsigned(n)));
    len = wire::cutAtCharacter(text, len, limits::kMaxLabel - sl);
    // The regions may overlap, so text can be the label already in out.
    memmove(out + 1, text, len);
    memcpy(out + 1 + len, suffix, sl);
    out[0] = uint8_t(len + sl);
}

}  // namespace mdns
