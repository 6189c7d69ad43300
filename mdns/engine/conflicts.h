// Conflict handling (RFC 6762 9): the records of other hosts that claim a
// name of ours, the count of conflicts that slows probing down after a burst
// of them (8.1), and the new names after a conflict. A rename skips the
// numbered names seen claimed on the link (claims.h); the host's base label
// and its number are kept here.
#pragma once

#include <cstdint>

#include "core_limits.h"
#include "engine/claims.h"
#include "engine/context.h"
#include "wire/reader.h"

namespace mdns {

class Conflicts {
public:
    explicit Conflicts(Context &c) : c_(c) {}

    // The host's label from the first label of the system's host name
    // (makeHostLabel), and its name in the context.
    void init(const char *hostLabel);

    // A record of a response another host sent: the group of ours whose name
    // it claims, or null. A reverse-mapping name another host answers for
    // is left to it.
    Group *check(int slot, const wire::RecordView &rv, bool own);

    // One conflict more at `now`; after a burst of them (limits::kConflictBurst
    // within 10 s) probing is slowed down for as long as they go on.
    void count(Time now);
    bool burst(Time now) const;

    // The numbered names other responders claim in the packet: the records of
    // a response, the proposals of a probe.
    void noteClaims(const wire::PacketIndex &pkt, bool response);
    void noteClaimed(const uint8_t *name);
    bool seenClaimed(const uint8_t *name);

    // The service under its own name, or (a twin of another service here)
    // a free one. False when the name would be too long.
    bool takeFreeName(Service &s) { return c_.ownerOf(s.fullName) == nullptr || renameService(s, false); }
    // The service's next instance name, "Name (N)"; false when the full name
    // would be too long.
    bool renameService(Service &s, bool afterConflict);
    // The host's next name, "base-N": its address records are stored under
    // it, their sends forgotten, and the name is to be probed.
    void renameHost();
    uint32_t hostRenames() const { return hostRenames_; }

private:
    ClaimedNames &claimsFor(const uint8_t *name);
    bool nameFree(const uint8_t *name);
    uint32_t pickNumber(Group *g, uint32_t from, const uint8_t *text, size_t len, bool host,
                        const uint8_t *rest);

    Context &c_;
    uint32_t hostNumber_ = 0;
    uint32_t hostRenames_ = 0;
    uint8_t counted_ = 0;  // conflicts so far, up to limits::kConflictBurst
    uint8_t timesNext_ = 0;
    Time burstUntil_ = INT64_MIN / 2;  // the rate limit holds until then
    Time times_[limits::kConflictBurst];  // of the last conflicts, once counted_ of them
    uint8_t hostBase_[64] = {};
    ClaimedNames hostClaims_, instanceClaims_;
};

}  // namespace mdns
