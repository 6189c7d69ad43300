#include "records/service.h"

#include <cstring>
#include <new>

#include "records/host.h"
#include "wire/constants.h"
#include "wire/name.h"

namespace mdns {

namespace {

bool validType(const uint8_t *t) {
    // "_name" of 1-15 bytes after the underscore, then "_tcp" or "_udp", then the end.
    if (t[0] < 2 || t[0] > 16 || t[1] != '_') return false;
    const uint8_t *proto = t + t[0] + 1;
    if (proto[0] != 4 || proto[1] != '_' || proto[5] != 0) return false;
    uint8_t a = wire::foldAscii(proto[2]), b = wire::foldAscii(proto[3]),
            c = wire::foldAscii(proto[4]);
    return (a == 't' && b == 'c' && c == 'p') || (a == 'u' && b == 'd' && c == 'p');
}

bool validTxt(const uint8_t *txt, size_t len) {
    // Each string's length byte must lead exactly to the next one or to the end: 3,"a=1" takes q
    // from 0 to 4 and passes with len 4. An empty TXT passes without txt being read.
    size_t q = 0;
    while (q < len) q += 1u + txt[q];
    return q == len;
}

// The service is new (setupService's caller makes it): its records are
// still as constructed.
void initRecord(Record &r, const uint8_t *name, uint16_t type, bool unique, uint32_t ttl,
                Group *g, IfTimes *times) {
    r.name = name;
    r.type = type;
    r.unique = unique;
    r.ttl = ttl;
    r.group = g;
    r.times = times;
}

// A name in wire form of bounded length: walks at most 255 bytes.
bool boundedName(const uint8_t *n) {
    size_t i = 0;
    while (i < limits::kMaxName && n[i] != 0) {
        if (n[i] > limits::kMaxLabel) return false;
        i += n[i] + 1u;
    }
    // The final zero must be found by index 254, which makes 255 bytes in all.
    return i < limits::kMaxName;
}

// Each label 1-63 bytes, given once, its name within 255 bytes: the label,
// "_sub", the type and the domain (typeLen of them).
mStatus checkSubtypes(const ServiceParams &p, size_t typeLen) {
    for (uint32_t i = 0; i < p.numSubtypes; i++) {
        const uint8_t *l = p.subtypes[i].SubType.c;
        if (l[0] == 0 || l[0] > limits::kMaxLabel || 1u + l[0] + 5 + typeLen > limits::kMaxName)
            return mStatus_Invalid;
        for (uint32_t j = 0; j < i; j++)
            if (wire::sameLabel(l, p.subtypes[j].SubType.c)) return mStatus_Invalid;
    }
    return mStatus_NoError;
}

}  // namespace

Subtype &Service::subtype(unsigned i) const {
    return *std::launder(reinterpret_cast<Subtype *>(subtypes[i].opaque.bytes));
}

Record *Service::record(unsigned i) {
    switch (i) {
    case 0: return &srv;
    case 1: return &txtRecord;
    case 2: return &ptr;
    case 3: return &enumPtr;
    default: return &subtype(i - 4).ptr;
    }
}

mStatus checkService(const ServiceParams &p) {
    // Missing input first: a null pointer says nothing of the length beside it.
    if (!p.name || !p.type || !p.domain || (p.txtLen > 0 && !p.txt)) return mStatus_BadParamErr;
    // validType reads at most 23 bytes of the type, and bounds it.
    if (!validType(p.type->c) || !boundedName(p.domain->c) || !wire::validInstanceLabel(p.name->c))
        return mStatus_Invalid;
    // <instance>.<type>.<domain> and the enumeration name fit 255 bytes
    // (the type's two labels: 1 + t[0] and 5 bytes).
    size_t dl = wire::nameLength(p.domain->c);
    if (1u + p.name->c[0] + 1u + p.type->c[0] + 5 + dl > limits::kMaxName ||
        wire::kServicesLabelsLen + dl > limits::kMaxName)
        return mStatus_Invalid;
    if (p.txtLen > limits::kMaxTxtData) return mStatus_TxtTooLongErr;
    if (!validTxt(p.txt, p.txtLen) || p.numSubtypes > limits::kMaxSubtypes ||
        (p.numSubtypes > 0 && !p.subtypes))
        return mStatus_BadParamErr;
    return checkSubtypes(p, wire::nameLength(p.type->c) - 1 + dl);
}

bool setServiceLabel(Service &s, const uint8_t *label) {
    // The type name lies inside fullName, which is about to be rewritten, so it is copied out
    // first.
    uint8_t rest[256];
    wire::copyName(rest, s.typeName);
    if (!wire::joinName(s.fullName, label, rest)) return false;
    // Going from "Printer" to "Printer (2)" moves the type from offset 8 to 12, so both records
    // that point at it follow. Those that use the whole fullName keep their pointers.
    s.typeName = s.fullName + label[0] + 1;
    s.ptr.name = s.typeName;
    s.enumPtr.target = s.typeName;
    return true;
}

mStatus setupService(Service &s, const ServiceParams &p, const uint8_t *hostName) {
    if (mStatus st = checkService(p)) return st;
    uint8_t typeAndDomain[256];
    size_t tl = wire::nameLength(p.type->c) - 1, dl = wire::nameLength(p.domain->c);
    memcpy(typeAndDomain, p.type->c, tl);
    memcpy(typeAndDomain + tl, p.domain->c, dl);
    wire::joinName(s.fullName, p.name->c, typeAndDomain);
    s.typeName = s.fullName + p.name->c[0] + 1;
    memcpy(s.enumName, wire::kServicesLabels, wire::kServicesLabelsLen);
    memcpy(s.enumName + wire::kServicesLabelsLen, p.domain->c, dl);

    initRecord(s.srv, s.fullName, wire::kTypeSRV, true, kSrvTtl, &s.group, s.times[0]);
    s.srv.kind = wire::RdataKind::Srv;
    s.srv.port = uint16_t(p.port.b[0] << 8 | p.port.b[1]);
    s.srv.target = hostName;
    initRecord(s.txtRecord, s.fullName, wire::kTypeTXT, true, kTxtTtl, &s.group, s.times[1]);
    if (p.txtLen == 0) {
        s.txt[0] = 0;  // RFC 6763 6.1: an empty TXT record holds one zero byte
    } else {
        memcpy(s.txt, p.txt, p.txtLen);
    }
    s.txtRecord.data = s.txt;
    s.txtRecord.dataLen = p.txtLen == 0 ? 1 : p.txtLen;
    initRecord(s.ptr, s.typeName, wire::kTypePTR, false, kPtrTtl, &s.group, s.times[2]);
    s.ptr.kind = wire::RdataKind::Name;
    s.ptr.target = s.fullName;
    initRecord(s.enumPtr, s.enumName, wire::kTypePTR, false, kPtrTtl, &s.group, s.times[3]);
    s.enumPtr.kind = wire::RdataKind::Name;
    s.enumPtr.target = s.typeName;
    static const uint8_t kSub[] = "\x04_sub";
    for (uint32_t i = 0; i < p.numSubtypes; i++) {
        Subtype *st = new (p.subtypes[i].opaque.bytes) Subtype();
        wire::joinName(typeAndDomain, kSub, s.typeName);  // fits: checkService
        wire::joinName(st->name, p.subtypes[i].SubType.c, typeAndDomain);
        initRecord(st->ptr, st->name, wire::kTypePTR, false, kPtrTtl, &s.group, st->times);
        st->ptr.kind = wire::RdataKind::Name;
        st->ptr.target = s.fullName;
    }
    s.subtypes = p.subtypes;
    s.numSubtypes = uint16_t(p.numSubtypes);
    s.callback = p.callback;
    s.context = p.context;
    s.group.ifIndex = uint32_t(reinterpret_cast<uintptr_t>(p.interface));
    return mStatus_NoError;
}

}  // namespace mdns
