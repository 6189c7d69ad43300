/*
 * Measures, compares, hashes, builds and prints names in wire form, relying on each length byte to
 * lead to the next label. The walkers take no buffer size, so a name must be well formed before it
 * reaches them. Text enters through the two make functions, which enforce the length limits, and
 * leaves through formatName. Comparison and hashing share one ASCII folding, which keeps them in
 * agreement.
 */
#include "wire/name.h"

#include <cstring>

#include "core_limits.h"

namespace mdns::wire {

size_t nameLength(const uint8_t *name) {
    // For "\5local" the loop steps from 0 to 6, finds the zero there, and the result is 7.
    size_t n = 0;
    while (name[n] != 0) n += name[n] + 1u;
    return n + 1;
}

uint8_t foldAscii(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

bool sameLabel(const uint8_t *a, const uint8_t *b) {
    if (a[0] != b[0]) return false;
    for (unsigned i = 1; i <= a[0]; i++)
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    return true;
}

bool sameName(const uint8_t *a, const uint8_t *b) {
    for (;;) {
        if (!sameLabel(a, b)) return false;
        // sameLabel has already matched the length bytes, so a zero here ends both names and the
        // two pointers advance in step.
        if (a[0] == 0) return true;
        a += a[0] + 1;
        b += b[0] + 1;
    }
}

uint32_t nameHash(const uint8_t *name) {
    // FNV-1a over the folded bytes, length bytes included.
    uint32_t h = 2166136261u;
    size_t len = nameLength(name);
    // Folding leaves length bytes alone: they are at most 63, below 'A' (65).
    for (size_t i = 0; i < len; i++) h = (h ^ foldAscii(name[i])) * 16777619u;
    return h;
}

namespace {

// A UTF-8 continuation byte (10xxxxxx).
bool continuation(uint8_t c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t cutAtCharacter(const uint8_t *text, size_t len, size_t max) {
    // Past this line len exceeds max, so text[max] is readable. With max 63 and a two-byte
    // character at 62 and 63, text[63] is a continuation byte and the cut moves back to 62.
    if (len <= max) return len;
    while (max > 0 && continuation(text[max])) max--;
    return max;
}

bool validInstanceLabel(const uint8_t *label) {
    if (label[0] == 0 || label[0] > limits::kMaxLabel) return false;
    const uint8_t *p = label + 1, *end = p + label[0];
    while (p < end) {
        uint8_t c = *p++;
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
            continue;
        }
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
        // The remaining length is checked before the continuation bytes are read, so a sequence
        // cut off by the label's end is refused.
        if (more < 0 || c > 0xF4 || end - p < more) return false;
        uint32_t cp = c & (0x3Fu >> more);
        for (int i = 0; i < more; i++) {
            if (!continuation(p[i])) return false;
            cp = cp << 6 | (p[i] & 0x3Fu);
        }
        p += more;
        // Smallest code point for each count of continuation bytes; E0 80 80 decodes to 0, below
        // 0x800, and is refused as overlong.
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    }
    return true;
}

uint8_t *makeLabelFromLiteral(domainlabel *label, const char *text) {
    if (label == nullptr || text == nullptr) return nullptr;
    const uint8_t *t = reinterpret_cast<const uint8_t *>(text);
    // Scanning one byte past the limit shows whether a cut is needed and gives cutAtCharacter the
    // byte it inspects.
    size_t len = cutAtCharacter(t, strnlen(text, limits::kMaxLabel + 1), limits::kMaxLabel);
    label->c[0] = uint8_t(len);
    memcpy(label->c + 1, text, len);
    return label->c + 1 + len;
}

namespace {

// Reads one presentation-form byte at *p, resolving escapes. -1 on error.
int readPresentationByte(const char *&p) {
    if (*p != '\\') return uint8_t(*p++);
    p++;
    if (*p == 0) return -1;
    if (*p >= '0' && *p <= '9') {
        int v = 0;
        // Exactly three digits are required, so "\9x" fails at the x.
        for (int i = 0; i < 3; i++, p++) {
            if (*p < '0' || *p > '9') return -1;
            v = v * 10 + (*p - '0');
        }
        return v > 255 ? -1 : v;
    }
    return uint8_t(*p++);
}

}  // namespace

uint8_t *makeNameFromPresentation(domainname *name, const char *text) {
    if (name == nullptr || text == nullptr) return nullptr;
    const char *p = text;
    size_t out = 0;
    if (p[0] == '.' && p[1] == 0) p++;
    // A text that fails part-way leaves the root name, not the labels read
    // so far: a caller that does not look at the result must never take a
    // prefix ("_ipp._tcp" of "_ipp._tcp.\9x") for the name it was given.
    name->c[0] = 0;
    while (*p != 0) {
        // The length byte's place is reserved here and filled once the label's end is known.
        size_t lenPos = out++;
        size_t labelLen = 0;
        while (*p != 0 && *p != '.') {
            int c = readPresentationByte(p);
            // The out test keeps one byte free for the final zero.
            if (c < 0 || labelLen == limits::kMaxLabel || out + 1 >= limits::kMaxName) {
                name->c[0] = 0;
                return nullptr;
            }
            name->c[out++] = uint8_t(c);
            labelLen++;
        }
        if (labelLen == 0) {  // "a..b" or a leading dot
            name->c[0] = 0;
            return nullptr;
        }
        name->c[lenPos] = uint8_t(labelLen);
        if (*p == '.') p++;
    }
    name->c[out++] = 0;
    return name->c + out;
}

bool joinName(uint8_t *out, const uint8_t *label, const uint8_t *rest) {
    size_t ll = label[0] + 1u;
    size_t rl = nameLength(rest);
    if (ll + rl > limits::kMaxName) return false;
    // The rest moves first because it may already lie in out, where copying the label would
    // overwrite it.
    memmove(out + ll, rest, rl);
    memcpy(out, label, ll);
    return true;
}

size_t copyName(uint8_t *out, const uint8_t *name) {
    size_t len = nameLength(name);
    memmove(out, name, len);
    return len;
}

size_t formatName(const uint8_t *name, char *out, size_t outSize) {
    if (outSize == 0) return 0;
    size_t o = 0;
    auto put = [&](char c) {
        // One byte stays reserved for the terminator; characters beyond that are dropped, which
        // can cut an escape short.
        if (o + 1 < outSize) out[o++] = c;
    };
    if (name[0] == 0) put('.');
    for (const uint8_t *l = name; l[0] != 0; l += l[0] + 1) {
        for (unsigned i = 1; i <= l[0]; i++) {
            uint8_t c = l[i];
            if (c == '.' || c == '\\') {
                put('\\');
                put(char(c));
            } else if (c < 0x21 || c == 0x7f) {
                put('\\');
                put(char('0' + c / 100));
                put(char('0' + c / 10 % 10));
                put(char('0' + c % 10));
            } else {
                put(char(c));
            }
        }
        put('.');
    }
    out[o] = 0;
    return o;
}

}  // namespace mdns::wire
