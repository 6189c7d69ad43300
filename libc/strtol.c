/* strtol, strtoul, strtoll, strtoull, strtoimax and strtoumax for the
 * static daemon on musl (C11 7.22.1.4 and 7.8.2.3), in place of musl's,
 * which read through the scanf machinery (about 3.3 KB with it). All six are
 * here, since musl's object defines all six: a program that took one of
 * them from musl would get two definitions of the others.
 *
 * Leading white space, a sign, then digits in the base (2 to 36; 0 reads a
 * 0x or 0X prefix as hex, a leading 0 as octal, else decimal; 16 allows the
 * prefix). Without any digit nothing is read: 0, *end is the string itself,
 * and errno is EINVAL (as musl sets it; POSIX allows it). A value out of range gives the type's limit and ERANGE; for the
 * unsigned functions a '-' negates the value read, in the type. Any other
 * base gives 0 and EINVAL.
 *
 * Built under another prefix (VESK_STRTOL_PREFIX), the same code runs beside
 * the C library's functions in the tests, which compare the two.
 */
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

#include "divide.h"

#ifdef VESK_STRTOL_PREFIX
#define JOIN2(a, b) a##b
#define JOIN(a, b) JOIN2(a, b)
#define NAME(f) JOIN(VESK_STRTOL_PREFIX, f)
#else
#define NAME(f) f
#endif

_Static_assert(sizeof(uintmax_t) == 8, "the widest type has 64 bits");

/* The value of a digit in any base up to 36; 36 or more for anything else. */
static unsigned digitValue(char c) {
    if (c >= '0' && c <= '9') return (unsigned)(c - '0');
    c |= 32;
    return c >= 'a' && c <= 'z' ? (unsigned)(c - 'a') + 10 : 36;
}

struct Scan {
    uintmax_t value;   /* the magnitude, at most the limit */
    int negative;
    int overflow;      /* the digits give more than the limit */
};

/* Reads the number at s; limit is the largest magnitude the caller's type
 * holds (negativeLimit with a '-'). */
static struct Scan scan(const char *s, char **end, int base, uintmax_t limit,
                        uintmax_t negativeLimit) {
    struct Scan r = {0, 0, 0};
    const char *p = s;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    r.negative = *p == '-';
    if (*p == '+' || *p == '-') p++;
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] | 32) == 'x' &&
        digitValue(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = *p == '0' ? 8 : 10;
    }
    if (base < 2 || base > 36) {
        errno = EINVAL;
        if (end) *end = (char *)s;
        return r;
    }
    if (r.negative) limit = negativeLimit;
    /* value * base + d stays within the limit while value < most, or value
     * == most and d <= last. */
    uint32_t last;
    uintmax_t most = veskDivide(limit, (uint32_t)base, &last);
    const char *digits = p;
    for (unsigned d; (d = digitValue(*p)) < (unsigned)base; p++) {
        if (r.value > most || (r.value == most && d > last))
            r.overflow = 1;
        else
            r.value = r.value * (unsigned)base + d;
    }
    if (end) *end = (char *)(p == digits ? s : p);
    if (p == digits) errno = EINVAL;
    if (r.overflow) errno = ERANGE;
    return r;
}

static uintmax_t toUnsigned(const char *s, char **end, int base, uintmax_t max) {
    struct Scan r = scan(s, end, base, max, max);
    if (r.overflow) return max;
    return r.negative ? (0 - r.value) & max : r.value;
}

/* The signed value, within min and max; -(max + 1) is min for these types. */
static intmax_t toSigned(const char *s, char **end, int base, intmax_t max) {
    struct Scan r = scan(s, end, base, (uintmax_t)max, (uintmax_t)max + 1);
    if (r.overflow) return r.negative ? -max - 1 : max;
    if (!r.negative) return (intmax_t)r.value;
    return r.value == 0 ? 0 : -(intmax_t)(r.value - 1) - 1;
}

long NAME(strtol)(const char *restrict s, char **restrict end, int base) {
    return (long)toSigned(s, end, base, LONG_MAX);
}

long long NAME(strtoll)(const char *restrict s, char **restrict end, int base) {
    return (long long)toSigned(s, end, base, LLONG_MAX);
}

intmax_t NAME(strtoimax)(const char *restrict s, char **restrict end, int base) {
    return toSigned(s, end, base, INTMAX_MAX);
}

unsigned long NAME(strtoul)(const char *restrict s, char **restrict end, int base) {
    return (unsigned long)toUnsigned(s, end, base, ULONG_MAX);
}

unsigned long long NAME(strtoull)(const char *restrict s, char **restrict end, int base) {
    return (unsigned long long)toUnsigned(s, end, base, ULLONG_MAX);
}

uintmax_t NAME(strtoumax)(const char *restrict s, char **restrict end, int base) {
    return toUnsigned(s, end, base, UINTMAX_MAX);
}
