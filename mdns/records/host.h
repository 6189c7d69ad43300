// The host's own records (RFC 6762 6): per interface address an
// A or AAAA record on "<host>.local." and a reverse-mapping PTR, unique, with
// a TTL of 120 s. They live in the engine's interface slots.
#pragma once

#include <cstdint>

#include "records/group.h"
#include "records/record.h"
#include "types.h"

namespace mdns {

constexpr uint32_t kHostTtl = 120;
// "f.e.d...0.ip6.arpa.": 32 one-nibble labels, "ip6", "arpa", the zero.
constexpr size_t kMaxReverseName = 32 * 2 + 4 + 5 + 1;

struct HostAddress {
    bool used = false;
    InterfaceAddress addr;
    uint8_t reverseName[kMaxReverseName];
    Record forward;
    Record reverse;
    // Another host answers for the reverse name (it uses the same address):
    // the name is left to it, as renaming our host would not free it.
    bool reverseLost = false;
    IfTimes times[2];

    bool reverseLive() const { return used && !reverseLost; }
};

struct HostSlot {
    bool used = false;
    InterfaceConfig config;

    // The entries of the address table made so far, in use or free.
    template <class T> struct Range {
        T *first, *last;
        T *begin() const { return first; }
        T *end() const { return last; }
    };
    Range<HostAddress> addrs() { return {table, made}; }
    Range<const HostAddress> addrs() const { return {table, made}; }
    // Room for a new entry, for initHostAddress; null when the table is full.
    HostAddress *newEntry() { return made < table + kMaxAddressesPerInterface ? made++ : nullptr; }

    size_t payload() const;  // largest datagram payload on this link
    bool hasFamily(uint8_t family) const;

    HostSlot() {}

private:
    // Entries are made as addresses need them: an interface with a few
    // addresses leaves the rest of its table untouched, so that memory is
    // never made resident (the engine is built without zeroing it first).
    union {
        HostAddress table[kMaxAddressesPerInterface];
    };
    HostAddress *made = table;  // past the last entry made
};

// "4.3.2.1.in-addr.arpa." or the nibble form under "ip6.arpa." (RFC 1035
// 3.5, RFC 3596 2.5).
void makeReverseName(const IpAddress &addr, uint8_t *out);

// Makes the entry afresh (in use) with its two records for slot s.
void initHostAddress(HostAddress &a, const InterfaceAddress &addr, int slot,
                     const uint8_t *hostName, Group *hostGroup);

// Is src on the link of this slot: inside one of its IPv4 subnets, or IPv6
// link-local or inside one of its IPv6 prefixes (RFC 6762 11)?
bool onLink(const HostSlot &slot, const IpAddress &src);

bool sameAddress(const IpAddress &a, const IpAddress &b);

}  // namespace mdns
