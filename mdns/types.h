// Plain types shared by the records, the engine and the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core_limits.h"
#include "mdnsembed.h"

namespace mdns {

// Microseconds on a monotonic clock.
using Time = int64_t;
constexpr Time kNever = INT64_MAX;
// Units of Time.
constexpr Time kMs = 1000;
constexpr Time kSecond = 1000 * kMs;
// Milliseconds in a second, for values kept in milliseconds.
constexpr uint32_t kMsPerSecond = 1000;

// t / d and t % d for t >= 0 and 0 < d < 65536, by long division in base
// 2^16: each step divides a 32-bit value (the remainder so far and the next
// 16 bits) by d. A 64-bit division would pull a libgcc routine of over a
// kilobyte (one for / and one for %) into the 32-bit builds.
struct Quotient {
    Time quot;
    uint32_t rem;
};
constexpr Quotient divide(Time t, uint32_t d) {
    const uint32_t words[2] = {uint32_t(uint64_t(t) >> 32), uint32_t(t)};
    uint32_t q[2] = {};
    uint32_t r = 0;
    for (int i = 0; i < 2; i++) {
        uint32_t high = r << 16 | words[i] >> 16;
        uint32_t low = high % d << 16 | (words[i] & 0xFFFF);
        q[i] = high / d << 16 | low / d;
        r = low % d;
    }
    return {Time(uint64_t(q[0]) << 32 | q[1]), r};
}

struct IpAddress {
    uint8_t family = 0;       // 4 or 6; 0 for none
    uint8_t bytes[16] = {};   // network byte order; IPv4 in the first four
};

// fe80::/10, the IPv6 link-local unicast prefix (RFC 4291 2.5.6).
inline bool isLinkLocal6(const IpAddress &a) {
    return a.family == 6 && a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80;
}

// The multicast DNS groups (RFC 6762 3), on port wire::kMdnsPort.
inline constexpr IpAddress kGroupV4 = {4, {224, 0, 0, 251}};
inline constexpr IpAddress kGroupV6 = {6, {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}};

struct Endpoint {
    IpAddress addr;
    uint16_t port = 0;        // host byte order
};

struct InterfaceAddress {
    IpAddress addr;
    uint8_t prefixLen = 0;
};

using limits::kMaxAddressesPerInterface;
using limits::kMaxInterfaces;

struct InterfaceConfig {
    uint32_t index = 0;       // the system's interface index
    char name[16] = {};
    uint16_t mtu = 1500;      // of the link; payload is this less IP and UDP headers
    bool ipv4 = false;        // an IPv4 socket serves this interface
    bool ipv6 = false;        // an IPv6 socket serves this interface
    uint8_t numAddresses = 0;
    // Addresses of the interface that found no room in the table.
    uint16_t addressesLeftOut = 0;
    InterfaceAddress addresses[kMaxAddressesPerInterface];
};

struct OutPacket {
    uint32_t ifIndex = 0;     // interface to send on
    Endpoint dst;             // 224.0.0.251 or ff02::fb port 5353 for multicast
    const uint8_t *data = nullptr;
    size_t len = 0;
};

// Where packets go. The POSIX layer sends them; tests capture them.
class PacketSink {
public:
    virtual void send(const OutPacket &packet) = 0;
    // The link-layer address of the neighbour at addr on the interface as a
    // nonzero hash, when the system's neighbour table (ARP, IPv6 neighbour
    // discovery) has resolved it; 0 when it has not or cannot tell. A host
    // answers for all its addresses with one link-layer address, so the
    // unicast budget holds per host whichever of them a query names.
    virtual uint32_t neighbour(uint32_t ifIndex, const IpAddress &addr, Time now) {
        (void)ifIndex, (void)addr, (void)now;
        return 0;
    }
protected:
    ~PacketSink() = default;
};

// Random delays: a value uniformly in [lo, hi], inclusive. Tests script it.
class RandomSource {
public:
    virtual uint32_t between(uint32_t lo, uint32_t hi) = 0;
protected:
    ~RandomSource() = default;
};

struct ServiceParams {
    const domainlabel *name = nullptr;
    const domainname *type = nullptr;
    const domainname *domain = nullptr;
    mDNSIPPort port{};                 // network byte order
    const uint8_t *txt = nullptr;
    uint16_t txtLen = 0;               // 0 publishes a TXT record of one zero byte
    // Null (the API layer passes mDNSInterface_Any as null): every interface.
    // Otherwise the system's interface index, carried as the pointer's value.
    mDNSInterfaceID interface = nullptr;
    mDNSServiceCallback *callback = nullptr;
    void *context = nullptr;
    // Subtypes (RFC 6763 7.1): each AuthRecord's SubType label, its storage
    // the core's while the service is registered.
    AuthRecord *subtypes = nullptr;
    uint32_t numSubtypes = 0;
};

}  // namespace mdns
