/*
 * Turns a published record into the forms that are sent and compared, and handles the number added
 * to a name after a conflict. canonicalRdata and sameRdata must agree on the layout of each kind,
 * and labelNumber must be able to read the suffix that numberedLabel writes, so a change to one of
 * a pair needs the same change in the other.
 */
#include "records/record.h"

#include <cstdio>
#include <cstring>

#include "core_limits.h"

#include "wire/constants.h"
#include "wire/name.h"

namespace mdns {

wire::RecordOut recordOut(const Record &r, uint32_t ttl, bool cacheFlush) {
    wire::RecordOut o;
    o.name = r.name;
    o.type = r.type;
    o.rrclass = uint16_t(wire::kClassIN | (cacheFlush ? wire::kClassTopBit : 0));
    o.ttl = ttl;
    o.kind = r.kind;
    o.data = r.data;
    o.dataLen = r.dataLen;
    o.target = r.target;
    o.port = r.port;
    return o;
}

size_t canonicalRdata(const Record &r, uint8_t *out) {
    switch (r.kind) {
    case wire::RdataKind::Name: return wire::copyName(out, r.target);
    case wire::RdataKind::Srv:
        // Priority and weight are both 0, two bytes each, followed by the port in network order.
        memset(out, 0, 4);
        out[4] = uint8_t(r.port >> 8);
        out[5] = uint8_t(r.port);
        return 6 + wire::copyName(out + 6, r.target);
    default: memcpy(out, r.data, r.dataLen); return r.dataLen;
    }
}

bool sameRdata(const Record &r, const wire::RecordView &v) {
    switch (r.kind) {
    case wire::RdataKind::Name: return wire::sameName(r.target, v.rdata);
    case wire::RdataKind::Srv:
        return v.rdataLen > 6 && v.rdata[0] == 0 && v.rdata[1] == 0 && v.rdata[2] == 0 &&
               v.rdata[3] == 0 && v.rdata[4] == uint8_t(r.port >> 8) &&
               v.rdata[5] == uint8_t(r.port) && wire::sameName(r.target, v.rdata + 6);
    default: return v.rdataLen == r.dataLen && memcmp(v.rdata, r.data, r.dataLen) == 0;
    }
}

uint32_t labelNumber(const uint8_t *label, bool host, size_t *base) {
    const uint8_t *t = label + 1;
    size_t i = label[0];
    if (!host && (i < 4 || t[--i] != ')')) return 0;
    size_t end = i;
    uint32_t n = 0, scale = 1;
    // Nine digits at most keep n and scale within 32 bits. With a tenth, the character before the
    // digits is not the expected "-" or "(", so the label counts as unnumbered.
    while (i > 0 && t[i - 1] >= '0' && t[i - 1] <= '9' && end - i < 9) {
        n += uint32_t(t[--i] - '0') * scale;
        scale *= 10;
    }
    if (n == 0 || i < 2 || (host ? t[i - 1] != '-' : t[i - 1] != '(' || t[i - 2] != ' ')) return 0;
    // "Printer (12)" leaves i at 9, where the digits start, so the base is 7; "alpha-2" leaves 6
    // and gives 5.
    if (base) *base = host ? i - 1 : i - 2;
    return n;
}

void numberedLabel(const uint8_t *text, size_t len, bool host, uint32_t n, uint8_t *out) {
    char suffix[16];
    size_t sl = size_t(snprintf(suffix, sizeof suffix, host ? "-%u" : " (%u)", unsigned(n)));
    // A 63-byte text with " (2)" keeps at most 59 bytes, fewer if byte 59 is inside a character.
    if (len + sl > limits::kMaxLabel) {
        len = limits::kMaxLabel - sl;
        while (len > 0 && wire::isUtf8Continuation(text[len])) len--;
    }
    // The text may already lie in out, hence memmove, and the suffix is written only after it.
    memmove(out + 1, text, len);
    memcpy(out + 1 + len, suffix, sl);
    out[0] = uint8_t(len + sl);
}

}  // namespace mdns
