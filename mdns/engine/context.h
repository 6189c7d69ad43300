// What every part of the engine works over: the packet sink and the random
// source it was given, the record store, the time queue, the interfaces with
// the host's address records, the host's name and its claim, and the
// services. Its functions answer what each part asks of them: whose a group
// is and where it is published, which of our records answer on an interface.
// The parts' own state (the prober's, the responder's ...) is theirs, not
// kept here.
#pragma once

#include <cstdint>

#include "core_limits.h"
#include "engine/time_queue.h"
#include "records/group.h"
#include "records/host.h"
#include "records/record.h"
#include "records/service.h"
#include "records/store.h"
#include "types.h"
#include "wire/constants.h"
#include "wire/reader.h"

namespace mdns {

// RFC 6762 6.2: a record is multicast on a link at most once a second, and
// in answer to a probe at most once per 250 ms.
constexpr Millis kRateLimitMs = kMsPerSecond;
constexpr Millis kProbeRateLimitMs = 250;

// The engine's clock in milliseconds. It is never negative (the monotonic
// clock, or a virtual one from 0).
inline Millis millis(Time now) { return Millis(divide(now, kMs).quot); }

inline bool typeMatches(uint16_t want, uint16_t have) {
    return want == wire::kTypeANY || want == have;
}

struct Context {
    PacketSink *sink = nullptr;
    RandomSource *random = nullptr;
    bool advertise = false;  // the host's address records are published
    int probing = 0;         // names of ours in Phase::Probing (setPhase)
    // The claim on the host's name, which its address records go with.
    Group hostGroup;
    // In registration order, the order of goodbyes at the exit.
    Service *services = nullptr;
    Service *servicesTail = nullptr;
    // Services with events to report, in the order raised.
    Service *events = nullptr;
    Service *eventsTail = nullptr;
    TimeQueue timers;
    // The host's name in wire form ("<host>.local."), after any renames.
    uint8_t hostName[256] = {};
    // The large tables last: the fields above stay at small offsets, which
    // the devices' compact (MIPS16e) code reaches in fewer instructions.
    RecordStore store;
    HostSlot slots[kMaxInterfaces];

    // The slot of the interface, or -1.
    int slotOf(uint32_t ifIndex) const;
    bool servesSlot(const Group &g, int slot) const {
        return g.ifIndex == 0 || g.ifIndex == slots[slot].config.index;
    }
    // The service the group is the claim of; null for the host's.
    Service *serviceOf(Group &g);
    const uint8_t *groupName(Group &g);
    // Has the group records to publish on the slot?
    bool groupOnSlot(Group &g, int slot);
    // The records a probe proposes for the group on the slot (RFC 6762 8.1).
    int proposedRecords(Group &g, int slot, Record **out, int cap);

    // The group's next probe or announcement at t (kNever: none), in the
    // time queue; one the run in progress has taken goes back at its end
    // (requeueTaken).
    void setTimer(Group &g, Time t);
    void requeueTaken();
    // Phase changes, counting the groups that probe.
    void setPhase(Group &g, Phase p);
    // A service event (ServiceEvent) for the owner to deliver.
    void raise(Service *s, uint8_t event);

    // Records into the store (those already there stay as they are), and
    // out of it.
    void storeService(Service &s);
    void storeHostAddress(HostAddress &a);
    void unstoreHostAddress(HostAddress &a);

    // Whose name it is: the host's, or a service instance's.
    Group *ownerOf(const uint8_t *name);
    // From one of our own addresses?
    bool fromOurselves(const Endpoint &src) const;
    bool isEnumPtr(Record &r) {
        Service *s = serviceOf(*r.group);
        return s && &r == &s->enumPtr;
    }

    // May the record go out on the slot? Its name is won there and, for an
    // SRV, so is the host name it points at (RFC 6762 8, 9).
    bool live(const Record &r, int slot) const;
    // ... and it belongs to the slot.
    bool answerable(const Record &r, int slot) const;

    // The walks of the store take a plain function and its context, so each
    // is compiled once whatever the caller (code size counts on the
    // devices); the templates adapt lambdas to them. A visit returns false
    // to end the walk.
    using RecordVisit = bool (*)(void *ctx, Record &r);
    // The records that answer a question for the name (of that hash) and
    // type on the slot: one walk of the name's records in the store.
    void visitAnswers(int slot, const uint8_t *name, uint32_t hash, uint16_t type, RecordVisit fn,
                      void *ctx);
    void visitCopies(int slot, const wire::RecordView &rv, RecordVisit fn, void *ctx);
    template <class F>
    void forEachAnswer(int slot, const uint8_t *name, uint32_t hash, uint16_t type, F f) {
        visitAnswers(slot, name, hash, type, [](void *c, Record &r) { return (*static_cast<F *>(c))(r); }, &f);
    }
    // Our records of a received record's name and type that may hold its
    // data (the visit's result is ignored).
    template <class F> void forEachCopyOf(int slot, const wire::RecordView &rv, F f) {
        visitCopies(slot, rv, [](void *c, Record &r) { (*static_cast<F *>(c))(r); return true; }, &f);
    }
};

}  // namespace mdns
