/*
 * Fills the table entries that hold the host's address and reverse PTR records, and answers
 * questions about a slot: datagram size, families in use, whether a source is on its link.
 * initHostAddress first has makeReverseName write the PTR's owner name into the entry, then sets
 * up both records. They point into that entry and at the caller's host name, so neither may move
 * while the records are in use.
 */
#include "records/host.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core_limits.h"
#include "wire/constants.h"
#include "wire/name.h"

namespace mdns {

size_t HostSlot::payload() const {
    size_t overhead = config.ipv4 ? limits::kIpv4Overhead : limits::kIpv6Overhead;
    // A dual-stack slot builds one packet for both families: the smaller fits.
    if (config.ipv4 && config.ipv6) overhead = limits::kIpv6Overhead;
    // An MTU at or below the overhead gives 0 here instead of wrapping around, and is then raised
    // to kMinPayload.
    size_t p = config.mtu > overhead ? config.mtu - overhead : 0;
    if (p < limits::kMinPayload) p = limits::kMinPayload;
    return p > limits::kMaxPayload ? limits::kMaxPayload : p;
}

bool HostSlot::hasFamily(uint8_t family) const {
    for (const auto &a : addrs())
        if (a.used && a.addr.addr.family == family) return true;
    return false;
}

namespace {

uint8_t *putLabel(uint8_t *out, const char *text, size_t len) {
    *out++ = uint8_t(len);
    memcpy(out, text, len);
    return out + len;
}

}  // namespace

void makeReverseName(const IpAddress &addr, uint8_t *out) {
    static const char hex[] = "0123456789abcdef";
    char digits[4];
    if (addr.family == 4) {
        for (int i = 3; i >= 0; i--) {
            int n = snprintf(digits, sizeof digits, "%u", addr.bytes[i]);
            out = putLabel(out, digits, size_t(n));
        }
        out = putLabel(out, "in-addr", 7);
    } else {
        for (int i = 15; i >= 0; i--) {
            // Low nibble first: byte 0x2f gives "f", then "2".
            out = putLabel(out, &hex[addr.bytes[i] & 15], 1);
            out = putLabel(out, &hex[addr.bytes[i] >> 4], 1);
        }
        out = putLabel(out, "ip6", 3);
    }
    out = putLabel(out, "arpa", 4);
    *out = 0;
}

// Flattened: the entry's constructor inlined here costs less than a copy of its own.
__attribute__((flatten)) void initHostAddress(HostAddress &a, const InterfaceAddress &addr, int slot,
                     const uint8_t *hostName, Group *hostGroup) {
    // This clears the entry before addr is read, so addr must not refer into a.
    new (&a) HostAddress();
    a.used = true;
    a.addr = addr;
    makeReverseName(addr.addr, a.reverseName);
    Record &f = a.forward;
    f.name = hostName;
    f.type = addr.addr.family == 4 ? wire::kTypeA : wire::kTypeAAAA;
    f.unique = true;
    f.ttl = kHostTtl;
    // Points at the entry's own copy, so the caller's addr need not outlive the call.
    f.data = a.addr.addr.bytes;
    f.dataLen = addr.addr.family == 4 ? 4 : 16;
    f.group = hostGroup;
    f.times = &a.times[0];
    // A nonzero ownSlot makes Record::at use times[0] for whichever slot is asked, so one IfTimes
    // per record is enough.
    f.ownSlot = uint8_t(slot + 1);
    Record &r = a.reverse;
    r.name = a.reverseName;
    r.type = wire::kTypePTR;
    r.unique = true;
    r.ttl = kHostTtl;
    r.kind = wire::RdataKind::Name;
    r.target = hostName;
    r.group = hostGroup;
    r.times = &a.times[1];
    r.ownSlot = uint8_t(slot + 1);
}

bool sameAddress(const IpAddress &a, const IpAddress &b) {
    return a.family == b.family && memcmp(a.bytes, b.bytes, a.family == 4 ? 4 : 16) == 0;
}

namespace {

bool samePrefix(const uint8_t *a, const uint8_t *b, unsigned bits) {
    unsigned bytes = bits / 8, rest = bits % 8;
    if (memcmp(a, b, bytes) != 0) return false;
    // Stopping here keeps a full 128-bit prefix from reading a seventeenth byte.
    if (rest == 0) return true;
    // For 20 bits, two whole bytes have matched and mask 0xF0 compares the top half of the third.
    uint8_t mask = uint8_t(0xFF << (8 - rest));
    return (a[bytes] & mask) == (b[bytes] & mask);
}

}  // namespace

bool onLink(const HostSlot &slot, const IpAddress &src) {
    // A link-local source needs no matching table entry, only IPv6 enabled on the slot.
    if (isLinkLocal6(src))
        return slot.config.ipv6;
    unsigned maxBits = src.family == 4 ? 32 : 128;
    for (const auto &a : slot.addrs()) {
        if (!a.used || a.addr.addr.family != src.family) continue;
        // An unknown (0) prefix length admits the address itself only.
        unsigned bits = a.addr.prefixLen;
        if (bits == 0 || bits > maxBits) bits = maxBits;
        if (samePrefix(a.addr.addr.bytes, src.bytes, bits)) return true;
    }
    return false;
}

}  // namespace mdns
