#include "records/record.h"

#include <cstring>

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

// A send's time is rounded up to the next millisecond, so it may lie up to
// one ahead of the clock read after it; ages are taken from one more than
// the clock, in unsigned arithmetic: exact for any gap below 49 days, where
// a signed difference would call a record quiet for 25 days sent just now.
bool Record::sentWithin(int s, uint8_t family, Millis window, Millis nowMs) {
    if (!(sentMask >> s & 1)) return false;
    IfTimes &t = at(s);
    for (int f = 0; f < 2; f++) {
        Millis last = t.lastMulticast[f];
        if (family != (f ? 4 : 6) && last != 0 && Millis(nowMs + 1 - last) <= window) return true;
    }
    return false;
}

Millis Record::allowedFrom(int s, uint8_t family, Millis window, Millis nowMs) {
    Millis from = nowMs;
    for (int f = 0; f < 2; f++) {
        uint8_t one = f ? 6 : 4;
        if ((family == 0 || family == one) && sentWithin(s, one, window, nowMs)) {
            Millis allowed = at(s).lastMulticast[f] + window;
            if (!notAfter(allowed, from)) from = allowed;
        }
    }
    return from;
}

void Record::noteMulticast(int s, uint8_t family, Millis when) {
    IfTimes &t = at(s);
    if (!(sentMask >> s & 1)) t.lastMulticast[0] = t.lastMulticast[1] = 0;
    if (when == 0) when = 1;  // 0 stands for a family not multicast on
    if (family != 6) t.lastMulticast[0] = when;
    if (family != 4) t.lastMulticast[1] = when;
    sentMask = uint16_t(sentMask | 1u << s);
}

}  // namespace mdns
