// One registered service (RFC 6763): SRV and TXT on the instance name
// (unique), the PTR from the service type to the instance and the PTR from
// the enumeration name to the type (shared). All of it lives in the caller's
// ServiceRecordSet.
#pragma once

#include <cstdint>

#include "core_limits.h"
#include "records/group.h"
#include "records/record.h"
#include "types.h"

namespace mdns {

constexpr uint32_t kSrvTtl = 120;
constexpr uint32_t kTxtTtl = 4500;
constexpr uint32_t kPtrTtl = 4500;

enum ServiceEvent : uint8_t { kEventWon = 1, kEventConflict = 2 };

// One subtype of a service (RFC 6763 7.1): a further shared PTR to the
// instance, from "<subtype>._sub.<type>.<domain>". It lives in the storage
// of one of the caller's AuthRecords.
struct Subtype {
    Record ptr;
    IfTimes times[kMaxInterfaces];
    uint8_t name[256];
};

struct Service {
    ServiceRecordSet *set = nullptr;
    const void *owner = nullptr;   // the engine holding it; null once withdrawn
    Service *next = nullptr;       // the engine's list of services, in registration order
    Service *prev = nullptr;
    // The engine's list of services with timed work (probing, announcing)
    // or an outcome to report.
    Service *activeNext = nullptr;
    Service *activePrev = nullptr;
    mDNSServiceCallback *callback = nullptr;
    void *context = nullptr;
    AuthRecord *subtypes = nullptr;  // the caller's, numSubtypes of them
    bool active = false;           // on that list
    uint8_t events = 0;            // ServiceEvent bits waiting for the callback
    uint16_t numSubtypes = 0;
    Group group;

    uint8_t fullName[256];         // instance label, type, domain
    const uint8_t *typeName = nullptr;  // inside fullName, after the instance label
    uint8_t enumName[256];         // "_services._dns-sd._udp" + domain
    uint8_t txt[limits::kMaxTxtData];

    Record srv, txtRecord, ptr, enumPtr;
    IfTimes times[4][kMaxInterfaces];

    Subtype &subtype(unsigned i) const;
    // Its records, the subtypes' PTRs last, for a range-for.
    Record *record(unsigned i);
    struct Records {
        struct At {
            Service *s;
            unsigned i;
            Record *operator*() const { return s->record(i); }
            At &operator++() { ++i; return *this; }
            bool operator!=(const At &o) const { return i != o.i; }
        };
        Service *s;
        At begin() const { return {s, 0}; }
        At end() const { return {s, 4u + s->numSubtypes}; }
    };
    Records records() { return {this}; }
};

// What a registration may hold, checked before anything is kept:
// BadParam for a missing name, type or domain, TXT data missing (null with
// a length) or not a run of strings that ends at its length, or subtypes
// missing (null with a count) or more than limits::kMaxSubtypes; Invalid for
// an instance name that wire::validInstanceLabel refuses, a service type other than
// "_name._tcp" or "_name._udp" with a name of 1-15 bytes (RFC 6763 7), a
// malformed domain, a full, enumeration or subtype name over 255 bytes, or
// a subtype label empty, over 63 bytes or given twice (RFC 6763 7.2);
// TxtTooLong for TXT data over limits::kMaxTxtData.
mStatus checkService(const ServiceParams &p);

// Fills a service just made (names, records) from parameters checkService accepts;
// else its status.
mStatus setupService(Service &s, const ServiceParams &p, const uint8_t *hostName);

// Replaces the instance label and rebuilds the full name; false when the name
// would be too long.
bool setServiceLabel(Service &s, const uint8_t *label);

}  // namespace mdns
