// Our records to the packet sink, at once or when they are due: packets
// multicast on an interface's address families or unicast to one querier,
// each record with the TTL and class bits its destination calls for and its
// multicast noted (RFC 6762 6.2); the multicast answers that wait for their
// time; the packets we multicast, so that they are known when the link
// brings them back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core_limits.h"
#include "engine/context.h"
#include "wire/packetizer.h"

namespace mdns {

class Output {
public:
    explicit Output(Context &c) : c_(c) {}

    // Where a response goes: multicast on a slot, or unicast to one querier.
    struct Destination {
        Output *out = nullptr;
        int slot = 0;
        bool multicast = true;
        uint8_t family = 0;  // of a multicast: 4 or 6 alone, 0 both
        // An announcement: a record multicast here within the last second
        // is left out (heldBack).
        bool fold = false;
        Endpoint dst;
    };
    Destination multicastTo(int slot, uint8_t family = 0);
    Destination unicastTo(int slot, const Endpoint &dst);
    // Packets of the slot's payload, or of `room` bytes, into the packet
    // buffer.
    wire::Packetizer packetizer(Destination &d, uint16_t id = 0);
    wire::Packetizer packetizer(Destination &d, size_t room, uint16_t id);
    // For packets written by hand (probes), sent with emit().
    uint8_t *buffer() { return buf_; }
    static void emit(void *destination, const uint8_t *data, size_t len);

    // The record into the packet, with its own TTL or the one given (0: a
    // goodbye); a legacy reply takes short TTLs and no cache-flush bit.
    // False when it did not fit: a unicast reply leaves it out, and a
    // multicast counts it as dropped (no packet holds it).
    bool addRecord(wire::Packetizer &p, wire::Section sec, Record &r, const Destination &d, Time now,
                   bool legacy = false, uint32_t ttl = UINT32_MAX);
    // Of the packets being built: even, advanced by two (Record::mark).
    uint32_t nextGen();
    // Was this packet multicast by us a moment ago?
    bool sentByUs(const uint8_t *data, size_t len) const;

    // True when a record of the name without a send time of its own (an
    // NSEC, or a type's enumeration PTR, by the type name) went out by
    // multicast on the slot within the last second; otherwise notes that
    // one goes out now.
    bool rateLimited(int slot, const uint8_t *name, Time now);
    void forgetSent(int slot, const uint8_t *name);

    // A multicast answer of the record on the slot, over the address
    // family (0: both), due at `due`, in the time queue (TimeQueue::answers).
    // A shared one is owed to the link (no truncated query's known answers
    // take it back, Record::sharedMask).
    void schedule(Record &r, int slot, uint8_t family, Millis due, Time now, bool shared = true);
    // Takes the records stored from first to last (a service's, an
    // address's) out of the queue, before their storage goes.
    void unqueue(const Record *first, const Record *last) { c_.timers.answers.remove(first, last); }

    // Records that could not be sent because one alone exceeds a packet.
    uint32_t dropped = 0;

private:
    // When a record without a send time of its own (rateLimited) was last
    // multicast on a slot, by the hash of its name.
    struct SharedSent {
        uint32_t hash = 0;
        int slot = -1;
        Millis at = 0;
    };
    bool heldBack(Record &r, const Destination &d, Time now);
    // Remembers the packets we multicast.
    void noteSent(const uint8_t *data, size_t len);

    Context &c_;
    uint32_t gen_ = 0;
    int sentNext_ = 0;
    uint32_t sentHashes_[limits::kSentPacketsRemembered] = {};
    SharedSent sharedSent_[limits::kMaxSharedSent];
    uint8_t buf_[limits::kMaxPayload];  // the packet being built
};

// A hash of a whole packet, never 0.
uint32_t packetHash(const uint8_t *data, size_t len);

}  // namespace mdns
