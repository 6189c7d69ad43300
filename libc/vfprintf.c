/* vfprintf without floating point, for the static daemon on musl.
 *
 * Linked ahead of the C library, it takes the place of musl's vfprintf, and
 * with it of musl's whole printf core: snprintf, vsnprintf, fprintf, printf,
 * dprintf, syslog, strftime and (through vfwprintf.c) vswprintf all end
 * here. The program never formats a floating-point value, but musl's printf
 * core converts them and so pulls in the soft-float double routines of
 * libgcc.
 *
 * What it formats (C11 7.21.6.1): the flags - + space # 0 (and ' , which the
 * C locale ignores), a width and a precision given as digits or *, the length
 * modifiers hh h l ll j z t L, and the conversions d i u o x X c s p n %,
 * with C and S for lc and ls, and m for strerror(errno) as in musl and glibc.
 * A pointer prints as musl prints it: %#x with at least two digits per byte
 * of the pointer. The floating-point conversions a A e E f F g G take their
 * argument and print a single '?'. Numbered arguments (%1$d) are not taken:
 * such a format, or any other conversion not listed, fails with EINVAL, and
 * output longer than INT_MAX with EOVERFLOW.
 *
 * Only the public stdio interface is used: the stream is locked once with
 * flockfile, so that the output of one call is not interleaved with another
 * thread's, and written by fwrite from a small buffer on the stack, so that
 * an unbuffered stream (stderr, dprintf's) gets few writes. The stream's own
 * write function does the rest, including snprintf's truncation.
 *
 * Built under another name (VESK_VFPRINTF_NAME), the same code runs beside
 * the C library's printf in the tests, which compare the two.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "divide.h"

#ifndef VESK_VFPRINTF_NAME
#define VESK_VFPRINTF_NAME vfprintf
#endif

_Static_assert(sizeof(uintmax_t) == 8, "values are converted 64 bits at a time");

enum {
    LEFT = 1,     /* - */
    PLUS = 2,     /* + */
    SPACE = 4,    /* space */
    ALT = 8,      /* # */
    ZERO = 16,    /* 0 */
};

/* The length modifiers, as the argument types they name. */
enum Length { L_NONE, L_HH, L_H, L_L, L_LL, L_J, L_Z, L_T, L_BIG };

/* One conversion of the format, as parsed. */
struct Directive {
    unsigned flags;
    int width;        /* 0 for none */
    int precision;    /* -1 for none */
    enum Length length;
    char conversion;
};

struct Out {
    FILE *stream;
    size_t used;
    int count;        /* characters produced so far */
    int error;        /* errno of the first failure, 0 while none */
    int writeFailed;  /* the failure is the stream's, whose errno stands */
    char buffer[128];
};

/* What the buffer holds goes to the stream, also after a failure of the
 * format: the output up to it stays written, as with the C library's. */
static void flush(struct Out *o) {
    if (o->used && !o->writeFailed && fwrite(o->buffer, 1, o->used, o->stream) != o->used) {
        o->writeFailed = 1;
        if (!o->error) o->error = errno ? errno : EIO;
    }
    o->used = 0;
}

/* Whether n more characters keep the count within INT_MAX; EOVERFLOW when
 * not, checked before a field is written so that a huge width writes nothing. */
static int room(struct Out *o, size_t n) {
    if (n <= (size_t)(INT_MAX - o->count)) return 1;
    if (!o->error) o->error = EOVERFLOW;
    return 0;
}

static void put(struct Out *o, const char *s, size_t n) {
    if (o->error || !room(o, n)) return;
    o->count += (int)n;
    while (n) {
        size_t space = sizeof o->buffer - o->used;
        size_t k = n < space ? n : space;
        memcpy(o->buffer + o->used, s, k);
        o->used += k;
        s += k;
        n -= k;
        if (o->used == sizeof o->buffer) flush(o);
    }
}

static void pad(struct Out *o, char c, size_t n) {
    char run[16];
    memset(run, c, sizeof run);
    for (; n > sizeof run && !o->error; n -= sizeof run) put(o, run, sizeof run);
    put(o, run, n);
}

/* The padding that brings len characters up to the width. */
static size_t fill(const struct Directive *s, size_t len) {
    return (size_t)s->width > len ? (size_t)s->width - len : 0;
}

/* Bytes of text, padded to the width with blanks. */
static void putField(struct Out *o, const struct Directive *s, const char *text, size_t len) {
    size_t blanks = fill(s, len);
    if (!room(o, blanks + len)) return;
    if (!(s->flags & LEFT)) pad(o, ' ', blanks);
    put(o, text, len);
    if (s->flags & LEFT) pad(o, ' ', blanks);
}

/* The digits of v in the conversion's base, written backwards from end;
 * gives where they start. */
static char *digitsOf(uintmax_t v, char conversion, char *end) {
    const char *digits = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    while (v) {
        unsigned d;
        if (conversion == 'o') {
            d = (unsigned)v & 7;
            v >>= 3;
        } else if ((conversion | 32) == 'x') {
            d = (unsigned)v & 15;
            v >>= 4;
        } else {
            uint32_t r;
            v = veskDivide(v, 10, &r);
            d = r;
        }
        *--end = digits[d];
    }
    return end;
}

/* An integer conversion: the magnitude v, negative for a minus sign. */
static void putInteger(struct Out *o, const struct Directive *s, uintmax_t v, int negative) {
    char buffer[24];  /* 22 octal digits of 64 bits */
    char *end = buffer + sizeof buffer;
    char *start = digitsOf(v, s->conversion, end);
    size_t ndigits = (size_t)(end - start);
    /* The precision is the least number of digits; 0 with 0 prints none. */
    size_t precision = s->precision < 0 ? 1 : (size_t)s->precision;
    size_t zeros = precision > ndigits ? precision - ndigits : 0;
    const char *prefix = "";
    if (s->conversion == 'd' || s->conversion == 'i')
        prefix = negative ? "-" : s->flags & PLUS ? "+" : s->flags & SPACE ? " " : "";
    /* # makes the first octal digit a 0, and gives nonzero hex a 0x. */
    if (s->flags & ALT && s->conversion == 'o' && zeros == 0) zeros = 1;
    if (s->flags & ALT && v != 0 && (s->conversion | 32) == 'x')
        prefix = s->conversion == 'X' ? "0X" : "0x";
    size_t plen = strlen(prefix);
    size_t blanks = fill(s, plen + zeros + ndigits);
    /* The 0 flag pads with zeros after the sign, unless a precision or -
     * was given. */
    if ((s->flags & (ZERO | LEFT)) == ZERO && s->precision < 0) {
        zeros += blanks;
        blanks = 0;
    }
    if (!room(o, blanks + plen + zeros + ndigits)) return;
    if (!(s->flags & LEFT)) pad(o, ' ', blanks);
    put(o, prefix, plen);
    pad(o, '0', zeros);
    put(o, start, ndigits);
    if (s->flags & LEFT) pad(o, ' ', blanks);
}

/* A wide string (%ls) of at most precision bytes, whole characters only;
 * ws[0] alone for %lc. False when a character has no multibyte form. */
static int putWide(struct Out *o, const struct Directive *s, const wchar_t *ws, int single) {
    char mb[MB_LEN_MAX];
    size_t limit = s->precision < 0 ? SIZE_MAX : (size_t)s->precision, len = 0;
    mbstate_t state;
    /* Measure first, for the padding in front. */
    memset(&state, 0, sizeof state);
    for (const wchar_t *w = ws; single ? w == ws : *w != 0; w++) {
        size_t n = wcrtomb(mb, *w, &state);
        if (n == (size_t)-1) return 0;
        if (!single && n > limit - len) break;
        len += n;
    }
    size_t blanks = fill(s, len);
    if (!room(o, blanks + len)) return 1;
    if (!(s->flags & LEFT)) pad(o, ' ', blanks);
    memset(&state, 0, sizeof state);
    for (size_t done = 0; done < len; ws++) {
        size_t n = wcrtomb(mb, *ws, &state);
        put(o, mb, n);
        done += n;
    }
    if (s->flags & LEFT) pad(o, ' ', blanks);
    return 1;
}

/* A number in the format (a width or a precision), or -1 past INT_MAX. */
static int number(const char **f) {
    int n = 0;
    for (; **f >= '0' && **f <= '9'; (*f)++) {
        int d = **f - '0';
        if (n > (INT_MAX - d) / 10) n = -1;
        if (n >= 0) n = n * 10 + d;
    }
    return n;
}

/* Reads what follows a '%' up to the conversion character, leaving *f on
 * it; gives 0, or the errno for a format this cannot follow (a numbered
 * argument, a number past INT_MAX). */
static int parse(const char **f, struct Directive *s, va_list *ap) {
    const char *p = *f;
    /* In the order of their bits; the last, ', groups nothing in the C locale. */
    const char *flags = "-+ #0'";
    const char *at;
    s->flags = 0;
    for (; *p && (at = strchr(flags, *p)) != NULL; p++) s->flags |= (1u << (at - flags)) & 31;
    if (*p == '*') {
        s->width = va_arg(*ap, int);
        p++;
        if (s->width < 0) {  /* a negative width is the - flag and the width */
            if (s->width == INT_MIN) return EOVERFLOW;
            s->flags |= LEFT;
            s->width = -s->width;
        }
    } else if ((s->width = number(&p)) < 0) {
        return EOVERFLOW;
    } else if (*p == '$') {
        return EINVAL;
    }
    s->precision = -1;
    if (*p == '.') {
        p++;
        if (*p == '*') {
            s->precision = va_arg(*ap, int);
            if (s->precision < 0) s->precision = -1;  /* as if none were given */
            p++;
        } else if ((s->precision = number(&p)) < 0) {
            return EOVERFLOW;
        }
    }
    s->length = L_NONE;
    switch (*p) {
    case 'h': s->length = p[1] == 'h' ? (p++, L_HH) : L_H; p++; break;
    case 'l': s->length = p[1] == 'l' ? (p++, L_LL) : L_L; p++; break;
    case 'j': s->length = L_J; p++; break;
    case 'z': s->length = L_Z; p++; break;
    case 't': s->length = L_T; p++; break;
    case 'L': s->length = L_BIG; p++; break;
    }
    s->conversion = *p;
    /* C and S are the X/Open names of lc and ls. */
    if (*p == 'C' || *p == 'S') {
        s->length = L_L;
        s->conversion = (char)(*p | 32);
    }
    *f = p;
    return 0;
}

static intmax_t signedArgument(enum Length length, va_list *ap) {
    switch (length) {
    case L_HH: return (signed char)va_arg(*ap, int);
    case L_H: return (short)va_arg(*ap, int);
    case L_L: return va_arg(*ap, long);
    case L_LL: return va_arg(*ap, long long);
    case L_J: return va_arg(*ap, intmax_t);
    case L_Z: return (ptrdiff_t)va_arg(*ap, size_t);  /* the signed type of size_t's width */
    case L_T: return va_arg(*ap, ptrdiff_t);
    default: return va_arg(*ap, int);
    }
}

static uintmax_t unsignedArgument(enum Length length, va_list *ap) {
    switch (length) {
    case L_HH: return (unsigned char)va_arg(*ap, unsigned);
    case L_H: return (unsigned short)va_arg(*ap, unsigned);
    case L_L: return va_arg(*ap, unsigned long);
    case L_LL: return va_arg(*ap, unsigned long long);
    case L_J: return va_arg(*ap, uintmax_t);
    case L_Z: return va_arg(*ap, size_t);
    case L_T: return (uintmax_t)va_arg(*ap, ptrdiff_t);
    default: return va_arg(*ap, unsigned);
    }
}

static void storeCount(enum Length length, int count, va_list *ap) {
    switch (length) {
    case L_HH: *va_arg(*ap, signed char *) = (signed char)count; break;
    case L_H: *va_arg(*ap, short *) = (short)count; break;
    case L_L: *va_arg(*ap, long *) = count; break;
    case L_LL: *va_arg(*ap, long long *) = count; break;
    case L_J: *va_arg(*ap, intmax_t *) = count; break;
    case L_Z: *va_arg(*ap, size_t *) = (size_t)count; break;
    case L_T: *va_arg(*ap, ptrdiff_t *) = count; break;
    default: *va_arg(*ap, int *) = count; break;
    }
}

/* One conversion; gives 0, or the errno for a conversion this does not
 * know (EINVAL) or a wide character without a multibyte form (EILSEQ). */
static int convert(struct Out *o, struct Directive *s, va_list *ap, int savedErrno) {
    const char *text;
    switch (s->conversion) {
    case 'd': case 'i': {
        intmax_t v = signedArgument(s->length, ap);
        putInteger(o, s, v < 0 ? -(uintmax_t)v : (uintmax_t)v, v < 0);
        return 0;
    }
    case 'o': case 'u': case 'x': case 'X':
        putInteger(o, s, unsignedArgument(s->length, ap), 0);
        return 0;
    case 'p':
        s->conversion = 'x';
        s->flags |= ALT;
        if (s->precision < (int)(2 * sizeof(void *))) s->precision = 2 * sizeof(void *);
        putInteger(o, s, (uintptr_t)va_arg(*ap, void *), 0);
        return 0;
    case 'c':
        if (s->length == L_L) {
            wchar_t wc = (wchar_t)va_arg(*ap, wint_t);
            return putWide(o, s, &wc, 1) ? 0 : EILSEQ;
        }
        {
            unsigned char c = (unsigned char)va_arg(*ap, int);
            putField(o, s, (const char *)&c, 1);
        }
        return 0;
    case 's':
        if (s->length == L_L) {
            const wchar_t *ws = va_arg(*ap, const wchar_t *);
            return putWide(o, s, ws ? ws : L"(null)", 0) ? 0 : EILSEQ;
        }
        text = va_arg(*ap, const char *);
        if (!text) text = "(null)";
        break;
    case 'm':
        text = strerror(savedErrno);
        break;
    case 'n':
        storeCount(s->length, o->count, ap);
        return 0;
    case '%':
        put(o, "%", 1);
        return 0;
    case 'a': case 'A': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
        if (s->length == L_BIG)
            (void)va_arg(*ap, long double);
        else
            (void)va_arg(*ap, double);
        s->precision = -1;
        text = "?";
        break;
    default:
        return EINVAL;
    }
    putField(o, s, text, strnlen(text, s->precision < 0 ? SIZE_MAX : (size_t)s->precision));
    return 0;
}

int VESK_VFPRINTF_NAME(FILE *restrict stream, const char *restrict format, va_list ap) {
    int savedErrno = errno;
    struct Out o;
    o.stream = stream;
    o.used = 0;
    o.count = 0;
    o.error = 0;
    o.writeFailed = 0;
    va_list args;
    va_copy(args, ap);
    flockfile(stream);
    for (const char *f = format; *f && !o.error; f++) {
        const char *plain = f;
        while (*f && *f != '%') f++;
        put(&o, plain, (size_t)(f - plain));
        if (!*f) break;
        f++;
        struct Directive s;
        int failure = parse(&f, &s, &args);
        if (!failure) failure = convert(&o, &s, &args, savedErrno);
        if (failure) {
            if (!o.error) o.error = failure;
            break;
        }
    }
    flush(&o);
    funlockfile(stream);
    va_end(args);
    if (o.error) {
        errno = o.error;
        return -1;
    }
    return o.count;
}
