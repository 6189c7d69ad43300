// Text from the link made safe for a terminal. Names and TXT strings are
// whatever a responder chose to send: a control character, a C1 control
// (U+009B is CSI, the start of a terminal command) or a bidirectional
// override (U+202E shows what follows backwards) would act on the terminal or
// disguise the text. Such bytes, and any that are not well-formed UTF-8, are
// written as \DDD (three decimal digits, RFC 1035 5.1); other UTF-8 is left
// as it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace browse {

enum class Escape : uint8_t {
    Person,  // for reading: a space as it is, '\' as "\\"
    Script,  // a TXT string of a -p line: no blank, '"' escaped too
    Label,   // a label of a name in presentation form: no blank, "\." and "\\"
};

// Writes the n bytes at s as text into out (cap bytes, NUL included; cut
// short before the first character or escape that does not fit: 4 * n + 1
// bytes always hold it all). Returns the length.
size_t escapeText(const uint8_t *s, size_t n, Escape how, char *out, size_t cap);

// A name in presentation form, each label escaped as Escape::Label, each
// followed by a dot; "." for the root. At most 1014 bytes with the NUL.
size_t nameText(const uint8_t *name, char *out, size_t cap);

}  // namespace browse
