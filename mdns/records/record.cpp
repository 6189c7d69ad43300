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

}  // namespace mdns
