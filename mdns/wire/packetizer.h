// Splits a response over as many packets as it needs (RFC 6762 17: one
// packet must not exceed the interface's payload size). Records go in in the
// order given; when one does not fit, the packet so far is emitted and the
// record starts the next one. Nothing is dropped silently: a record too large
// for even an empty packet is counted in dropped().
//
// A unicast reply is kept to one packet instead (onePacket()): the caller
// adds records in their order of priority, the first one that does not fit
// ends the packet, and answersLeftOut() tells whether the reply is complete.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core_limits.h"
#include "wire/writer.h"

namespace mdns::wire {

class PacketIndex;

class Packetizer {
public:
    using Emit = void (*)(void *ctx, const uint8_t *data, size_t len);

    // buf holds at least payload bytes.
    Packetizer(uint8_t *buf, size_t payload, uint16_t id, uint16_t flags, Emit emit, void *ctx);

    // Everything goes into one packet; records that do not fit are left out.
    void onePacket() { single_ = true; }

    // The questions of a query, repeated at the top of every packet: legacy
    // unicast replies echo them (RFC 6762 6.7), each distinct question once,
    // however often the query repeats it. Call before adding records; the
    // query must outlive the packetizer.
    void echoQuestions(const PacketIndex &query);

    bool add(Section section, const RecordOut &record);
    // Emits the packet under construction when it holds any record. With
    // truncated, the packet carries the TC bit (RFC 6762 18.5).
    void flush(bool truncated = false);

    int packets() const { return packets_; }
    int dropped() const { return dropped_; }
    int records() const { return records_; }
    size_t bytes() const { return bytes_; }
    // One packet only: an answer, or an echoed question, did not fit.
    bool answersLeftOut() const { return answersLeftOut_; }

private:
    void start();
    void echo();

    MessageWriter writer_;
    uint16_t id_, flags_;
    Emit emit_;
    void *ctx_;
    const PacketIndex *echo_ = nullptr;
    bool single_ = false;
    bool answersLeftOut_ = false;
    bool full_ = false;  // one packet only: a record was left out
    int inPacket_ = 0;
    int packets_ = 0, dropped_ = 0, records_ = 0;
    size_t bytes_ = 0;
};

}  // namespace mdns::wire
