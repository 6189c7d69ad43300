// DNS constants used by the core (RFC 1035, RFC 6762, RFC 4034).
#pragma once

#include <cstddef>
#include <cstdint>

namespace mdns::wire {

// The multicast DNS port (RFC 6762 3).
constexpr uint16_t kMdnsPort = 5353;
constexpr size_t kHeaderSize = 12;
// TTLs in replies to legacy unicast queries are at most this (RFC 6762 6.7).
constexpr uint32_t kLegacyTtl = 10;

// Names in wire form. "local." (RFC 6762 3), terminated:
inline constexpr uint8_t kLocalName[] = "\5local";
// The labels of the service type enumeration name, "_services._dns-sd._udp"
// (RFC 6763 9), which the domain follows; not terminated.
inline constexpr uint8_t kServicesLabels[] = "\x09_services\x07_dns-sd\x04_udp";
constexpr size_t kServicesLabelsLen = sizeof kServicesLabels - 1;

enum RecordType : uint16_t {
    kTypeA = 1,
    kTypeNS = 2,
    kTypeCNAME = 5,
    kTypePTR = 12,
    kTypeHINFO = 13,
    kTypeTXT = 16,
    kTypeAAAA = 28,
    kTypeSRV = 33,
    kTypeOPT = 41,
    kTypeNSEC = 47,
    kTypeANY = 255,
};

constexpr uint16_t kClassIN = 1;
constexpr uint16_t kClassANY = 255;
// Top bit of the class: cache flush in answers, unicast response in
// questions (RFC 6762 10.2 and 5.4).
constexpr uint16_t kClassTopBit = 0x8000;

// Header flags.
constexpr uint16_t kFlagQR = 0x8000;
constexpr uint16_t kFlagAA = 0x0400;
constexpr uint16_t kFlagTC = 0x0200;
constexpr uint16_t kOpcodeMask = 0x7800;
constexpr uint16_t kRcodeMask = 0x000F;

struct Header {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t qdCount = 0;
    uint16_t anCount = 0;
    uint16_t nsCount = 0;
    uint16_t arCount = 0;
};

}  // namespace mdns::wire
