#include "escape.h"

#include <string.h>

namespace browse {
namespace {

// A character that moves or hides text: the bidirectional formatting
// characters (Unicode's UAX #9: ALM, LRM and RLM, the embeddings and
// overrides U+202A-U+202E, the isolates U+2066-U+2069), and the C1 controls.
bool hidden(uint32_t c) {
    return (c >= 0x80 && c <= 0x9f) || c == 0x61c || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// The length of the well-formed UTF-8 sequence of two to four bytes at s
// (RFC 3629 4: no overlong form, no surrogate, nothing past U+10FFFF) that
// may be shown as it is; 0 when there is none.
size_t showable(const uint8_t *s, size_t n) {
    size_t len;
    uint32_t c, least;
    if (s[0] >= 0xc2 && s[0] <= 0xdf) len = 2, c = s[0] & 0x1f, least = 0x80;
    else if (s[0] >= 0xe0 && s[0] <= 0xef) len = 3, c = s[0] & 0x0f, least = 0x800;
    else if (s[0] >= 0xf0 && s[0] <= 0xf4) len = 4, c = s[0] & 0x07, least = 0x10000;
    else return 0;
    if (len > n) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xc0) != 0x80) return 0;
        c = c << 6 | (s[i] & 0x3f);
    }
    if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff) || hidden(c)) return 0;
    return len;
}

bool blank(uint8_t c, Escape how) {
    return c == ' ' ? how != Escape::Person : c == '"' && how == Escape::Script;
}

}  // namespace

size_t escapeText(const uint8_t *s, size_t n, Escape how, char *out, size_t cap) {
    if (cap == 0) return 0;
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        uint8_t c = s[i];
        char piece[4] = {static_cast<char>(c)};
        size_t len = c >= 0x80 ? showable(s + i, n - i) : 0;
        const uint8_t *from = len ? s + i : reinterpret_cast<const uint8_t *>(piece);
        if (len) {
            i += len;
        } else if (i++, c == '\\' || (c == '.' && how == Escape::Label)) {
            piece[0] = '\\';
            piece[1] = static_cast<char>(c);
            len = 2;
        } else if (c < 0x20 || c >= 0x7f || blank(c, how)) {
            piece[0] = '\\';
            piece[1] = static_cast<char>('0' + c / 100);
            piece[2] = static_cast<char>('0' + c / 10 % 10);
            piece[3] = static_cast<char>('0' + c % 10);
            len = 4;
        } else {
            len = 1;
        }
        if (o + len >= cap) break;  // whole characters and escapes only
        memcpy(out + o, from, len);
        o += len;
    }
    out[o] = 0;
    return o;
}

size_t nameText(const uint8_t *name, char *out, size_t cap) {
    size_t o = 0;
    if (cap < 2) return 0;
    if (name[0] == 0) out[o++] = '.';
    for (const uint8_t *l = name; l[0] != 0 && o + 1 < cap; l += l[0] + 1) {
        o += escapeText(l + 1, l[0], Escape::Label, out + o, cap - o - 1);
        out[o++] = '.';
    }
    out[o] = 0;
    return o;
}

}  // namespace browse
