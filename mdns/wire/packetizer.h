// Splits a response over as many packets as it needs (RFC 6762 17: one
// packet must not exceed the interface's payload size). Records go in in the
// order given; when one does not fit, the packet so far is emitted and the
// record starts the next one. Nothing is dropped silently: a record too large
// for even an empty packet is counted in dropped().
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/writer.h"

namespace mdns::wire {

class Packetizer {
public:
    using Emit = void (*)(void *ctx, const uint8_t *data, size_t len);

    // buf holds at least payload bytes.
    Packetizer(uint8_t *buf, size_t payload, uint16_t id, uint16_t flags, Emit emit, void *ctx);

    // The questions of a (validated) query, repeated at the top of every
    // packet: legacy unicast replies echo them (RFC 6762 6.7). Call before
    // adding records; the query must outlive the packetizer.
    void echoQuestions(const uint8_t *query, size_t len);

    bool add(Section section, const RecordOut &record);
    // Emits the packet under construction when it holds any record.
    void flush();

    int packets() const { return packets_; }
    int dropped() const { return dropped_; }
    int records() const { return records_; }

private:
    void start();

    MessageWriter writer_;
    uint16_t id_, flags_;
    Emit emit_;
    void *ctx_;
    const uint8_t *echo_ = nullptr;
    size_t echoLen_ = 0;
    int inPacket_ = 0;
    int packets_ = 0, dropped_ = 0, records_ = 0;
};

}  // namespace mdns::wire
