// The labels of our own names: the host's label made from the system's host
// name, and the numbered labels tried after a conflict (RFC 6762 9).
#pragma once

#include <cstddef>
#include <cstdint>

#include "types.h"

namespace mdns {

// The host's label from the first label of the system's host name, cut at a
// character boundary to 63 bytes. An empty name or "localhost" would clash
// with every other unconfigured device: "device-" and six random hex digits
// instead, drawn once per process, so the name stays the same across the
// core's restarts. out holds 64 bytes.
void makeHostLabel(const char *text, RandomSource &random, uint8_t *out);

// "Printer (2)" for a service instance, "alpha-2" for a host. The N of a
// label ending in " (N)" (or "-N" for a host), 0 when it has none; *base is
// then left alone, else set to the length before the suffix.
uint32_t labelNumber(const uint8_t *label, bool host, size_t *base);
// The text (len bytes) with the suffix for n, cut at a character boundary so
// the label stays within 63 bytes. out holds 64 bytes.
void numberedLabel(const uint8_t *text, size_t len, bool host, uint32_t n, uint8_t *out);

}  // namespace mdns
