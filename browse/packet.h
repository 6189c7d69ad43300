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

// Where a response came from, and what of it to keep.
struct Intake {
    int32_t id = -1;        // the ID a reply to our query echoes (RFC 6762 6.7); -1: any,
                            // for multicast responses, whose ID means nothing (18.1)
    uint32_t ifIndex = 0;   // the interface it arrived on
    const uint8_t *onlyPtrOwner = nullptr;  // non-null: keep only this name's PTR records
};

// Takes the PTR, SRV, TXT, A and AAAA records of every section of a response
// into the table. A packet that is not a well-formed response (with the ID
// asked for) is ignored whole. Returns true when the table changed.
bool takeResponse(const uint8_t *data, size_t len, const Intake &from, RecordTable &table);

// A unicast reply to our query with this ID, arrived on an unknown interface.
inline bool takeResponse(const uint8_t *data, size_t len, uint16_t id, RecordTable &table) {
    Intake from;
    from.id = id;
    return takeResponse(data, len, from, table);
}

}  // namespace browse
