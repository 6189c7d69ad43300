// Query packets out, response packets in, on the core's wire-format code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plan.h"
#include "records.h"

namespace browse {

// A one-shot query (RFC 6762 5.1) with one question, class IN. Returns the
// packet's length, 0 when it does not fit.
size_t buildQuery(uint8_t *buf, size_t capacity, uint16_t id, const Question &q);

// Where a response came from.
struct Intake {
    int32_t id = -1;        // the ID a reply to our query echoes (RFC 6762 6.7); -1: any,
                            // for multicast responses, whose ID means nothing (18.1)
    uint32_t ifIndex = 0;   // the interface it arrived on
};

// Takes the records of every section of a response that the run wants
// (wanted() in plan.h) into the table, as heard at now: the PTR records
// first, then SRV and TXT, then addresses, so that a record is kept whatever
// its place after the one that makes it wanted. A packet that is not a
// well-formed response (with the ID asked for) is ignored whole. Returns the
// greatest change it made.
Change takeResponse(const uint8_t *data, size_t len, const Intake &from, const Options &opts,
                    RecordTable &table, Micros now);

}  // namespace browse
