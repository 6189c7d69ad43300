/* The project's vfprintf, vfwprintf and strtol family in a static link with
 * musl, as in the static daemon: musl's snprintf, vsnprintf, dprintf,
 * fprintf, vswprintf and strftime reach them, with their own buffers and
 * truncation; each of the six strtol functions links beside the others
 * (musl's object with all six is not taken). Prints one line per failed check and
 * "N passed, N failed"; fails when any check does. */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

static int passed, failed;

static void check(int ok, const char *what, int line) {
    if (ok) {
        passed++;
    } else {
        failed++;
        printf("line %d: %s\n", line, what);
    }
}
#define CHECK(e) check((e), #e, __LINE__)

/* A call's return value and text are those of the expected text. */
static int gave(int n, const char *text, const char *expected) {
    return n == (int)strlen(expected) && strcmp(text, expected) == 0;
}

static int vsn(char *buffer, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, size, format, ap);
    va_end(ap);
    return n;
}

int main(void) {
    char b[64];

    /* The floating-point mark shows that this vfprintf is the one linked. */
    CHECK(snprintf(b, sizeof b, "%.1f", 1.5) == 1 && strcmp(b, "?") == 0);

    /* Truncation: the return value counts all, the buffer holds what fits. */
    CHECK(snprintf(b, 8, "%s-%d", "abcdef", 1234) == 11 && strcmp(b, "abcdef-") == 0);
    CHECK(snprintf(NULL, 0, "%d", -12345) == 6);
    memset(b, 'x', sizeof b);
    CHECK(snprintf(b, 1, "xyz") == 3 && b[0] == 0 && b[1] == 'x');
    CHECK(vsn(b, 5, "%05d|%x", 42, 255u) == 8 && strcmp(b, "0004") == 0);
    /* Longer than vfprintf's own buffer, cut by vsnprintf's. */
    CHECK(vsn(b, sizeof b, "%200d|", 7) == 201 && strlen(b) == sizeof b - 1);

    /* musl's syslog header: %n and %.0d. */
    int header = -1;
    CHECK(gave(snprintf(b, sizeof b, "<%d>%s %n%s%s%.0d%s: ", 14, "Jan  3 06:00:00", &header,
                        "id", "[", 321, "]"),
               b, "<14>Jan  3 06:00:00 id[321]: ") &&
          header == 20);
    CHECK(gave(snprintf(b, sizeof b, "%s%.0d%s:", "", 0, ""), b, ":"));

    /* %m is strerror(errno) at the call. */
    errno = EACCES;
    CHECK(gave(snprintf(b, sizeof b, "%m"), b, strerror(EACCES)));

    /* An unbuffered stream gets the output through dprintf. */
    int fds[2];
    CHECK(pipe(fds) == 0);
    CHECK(dprintf(fds[1], "%.*s|%lld|%c", 3, "abcdef", LLONG_MIN, 'z') == 26);
    ssize_t got = read(fds[0], b, sizeof b - 1);
    CHECK(got == 26 && memcmp(b, "abc|-9223372036854775808|z", 26) == 0);
    close(fds[0]);
    close(fds[1]);

    /* A memory stream through fprintf, with wide text in it. */
    char *data = NULL;
    size_t size = 0;
    FILE *stream = open_memstream(&data, &size);
    CHECK(fprintf(stream, "%s %S %5u", "log", L"wide", 80u) == 14);
    fclose(stream);
    CHECK(size == 14 && memcmp(data, "log wide    80", 14) == 0);
    free(data);

    /* vswprintf reaches the project's vfwprintf and through it vfprintf: a
     * %c of the byte 0xff gives U+DFFF, the byte's character in musl's C
     * locale, where musl's own wide printf fails the call. */
    wchar_t w0[8];
    CHECK(swprintf(w0, 8, L"a%cb", 255) == 3 && w0[0] == L'a' && w0[1] == 0xdfff &&
          w0[2] == L'b' && w0[3] == 0);
    wchar_t w[64];
    const wchar_t *wide = L"-42|   ab|0xff|-9223372036854775808|wide|7   |";
    CHECK(swprintf(w, 64, L"%d|%5.2s|%#x|%lld|%ls|%-4u|", -42, "abc", 255u, LLONG_MIN, L"wide",
                   7u) == (int)wcslen(wide) &&
          wcscmp(w, wide) == 0);

    /* strftime's numeric fields come from snprintf. */
    struct tm t = {.tm_year = 124, .tm_mon = 2, .tm_mday = 5, .tm_hour = 7, .tm_min = 8,
                   .tm_sec = 9, .tm_wday = 2, .tm_yday = 64};
    CHECK(strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S|%e|%j|%c", &t) > 0 &&
          strcmp(b, "2024-03-05 07:08:09| 5|065|Tue Mar  5 07:08:09 2024") == 0);

    char *end;
    CHECK(strtoul(" 0x1Fz", &end, 0) == 31 && *end == 'z');
    CHECK(strtol("-0755", &end, 0) == -493 && *end == 0);
    CHECK(strtoull("18446744073709551615", &end, 10) == ULLONG_MAX && *end == 0);
    CHECK(strtoll("-9223372036854775808", &end, 10) == LLONG_MIN && *end == 0);
    CHECK(strtoumax("ff", &end, 16) == 255 && strtoimax("-z", &end, 36) == -35);
    errno = 0;
    CHECK(strtoul("4294967296999999999999", &end, 10) == ULONG_MAX && errno == ERANGE);

    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
