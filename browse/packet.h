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

// Takes the PTR, SRV, TXT, A and AAAA records of every section of a reply
// to our query into the table (RFC 6762 6.7: the reply echoes our ID). A
// packet that is not a well-formed response with that ID is ignored whole.
// Returns true when the table changed.
bool takeResponse(const uint8_t *data, size_t len, uint16_t id, RecordTable &table);

}  // namespace browse
