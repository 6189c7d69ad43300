// Domain names and labels in wire form (RFC 1035 3.1): a sequence of labels,
// each a length byte and that many bytes, ended by a zero length. Names held
// by the core are always uncompressed and at most 255 bytes long.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mdnsembed.h"

namespace mdns::wire {

// Bytes of a well-formed wire name, the final zero included.
size_t nameLength(const uint8_t *name);

// Case-insensitive for ASCII letters only; every other byte compares exactly
// (RFC 6762 16: names are UTF-8, compared without further folding).
bool sameLabel(const uint8_t *a, const uint8_t *b);
bool sameName(const uint8_t *a, const uint8_t *b);
uint8_t foldAscii(uint8_t c);

// A hash that agrees with sameName: equal names hash alike.
uint32_t nameHash(const uint8_t *name);

// The text taken literally as one label (dots, spaces and backslashes are
// ordinary bytes), cut to 63 bytes at a UTF-8 character boundary. Returns a
// pointer past the label's last byte, or null when an argument is null.
uint8_t *makeLabelFromLiteral(domainlabel *label, const char *text);

// Dotted presentation form ("_ipp._tcp", "local.") into wire form, with the
// escapes \. \\ (any \X stands for X) and \DDD (a decimal byte value). Returns
// a pointer past the final zero, or null for a null argument, an empty label
// inside the name, a label over 63 bytes, a name over 255 bytes or a malformed
// escape; a name that fails is left as the root name. "" and "." give the
// root name.
uint8_t *makeNameFromPresentation(domainname *name, const char *text);

// Writes label + rest into out (at most 255 bytes). False when too long.
bool joinName(uint8_t *out, const uint8_t *label, const uint8_t *rest);
// Copies a wire name (source and target may overlap). Returns its length.
size_t copyName(uint8_t *out, const uint8_t *name);

// Presentation form of a wire name for diagnostics and tools: labels joined
// by dots, a final dot, '.' and '\' escaped, spaces and control bytes as \DDD. Always
// terminated; cut when out is too small. Returns the characters written.
size_t formatName(const uint8_t *name, char *out, size_t outSize);

// Is the label fit to be a service instance name (RFC 6763 4.1.1): 1-63
// bytes of valid UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF) without ASCII control characters (0x00-0x1F, 0x7F)? Such bytes
// would reach every browser on the link and any log or screen that shows
// the name.
bool validInstanceLabel(const uint8_t *label);

// How much of text (len bytes) fits in max bytes without cutting a UTF-8
// character: len itself when it fits, else max less the bytes of the
// character that would cross it.
size_t cutAtCharacter(const uint8_t *text, size_t len, size_t max);

}  // namespace mdns::wire
