// The project's vfprintf (libc/vfprintf.c, built here as vesk_vfprintf)
// against the C library's, on the same kind of stream: glibc's on the build
// machine, musl's in the cross builds.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

extern "C" int vesk_vfprintf(FILE *stream, const char *format, va_list ap);

namespace {

struct Result {
    std::string text;
    int returned;
    int error = 0;  // errno after a call that failed
    bool operator==(const Result &) const = default;
};

void PrintTo(const Result &r, std::ostream *os) {
    *os << testing::PrintToString(r.text) << " returning " << r.returned;
    if (r.error) *os << " (" << strerror(r.error) << ")";
}

using Formatter = int (*)(FILE *, const char *, va_list);

// The output of one call into a memory stream, made with errno as the
// caller left it (for %m); errno is restored after it.
Result format(Formatter f, const char *fmt, va_list ap) {
    int callerErrno = errno;
    char *data = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&data, &size);
    errno = callerErrno;
    int returned = f(stream, fmt, ap);
    int error = returned < 0 ? errno : 0;
    fclose(stream);
    Result r{std::string(data, size), returned, error};
    free(data);
    errno = callerErrno;
    return r;
}

Result ours(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Result r = format(vesk_vfprintf, fmt, ap);
    va_end(ap);
    return r;
}

Result theirs(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Result r = format(vfprintf, fmt, ap);
    va_end(ap);
    return r;
}

// The same format and arguments through both.
#define EXPECT_SAME(...) EXPECT_EQ(ours(__VA_ARGS__), theirs(__VA_ARGS__)) << #__VA_ARGS__

TEST(Vfprintf, SignedConversions) {
    EXPECT_SAME("%d|%i|%d|%d|%d", 0, 42, -42, INT_MAX, INT_MIN);
    EXPECT_SAME("%5d|%-5d|%05d|%-05d|%+05d|%05d", 42, 42, 42, 42, 42, -42);
    EXPECT_SAME("%+d|% d|%+ d|% +d|%+d|% d", 5, 5, 5, 5, -5, -5);
    EXPECT_SAME("%.3d|%.3d|%08.3d|%-8.3d|%+.3d|% .0d|", 7, -7, 42, 42, 7, 0);
    EXPECT_SAME("%hhd|%hhd|%hd|%hd", 200, -129, 40000, -32769);
    EXPECT_SAME("%ld|%ld|%lld|%lld", LONG_MIN, LONG_MAX, LLONG_MIN, LLONG_MAX);
    EXPECT_SAME("%lld|%lld|%lld", -1000000000000ll, 4294967296ll, -4294967295ll);
    EXPECT_SAME("%jd|%jd|%zd|%td|%td", INTMAX_MIN, INTMAX_MAX, ptrdiff_t(-1), PTRDIFF_MIN,
                PTRDIFF_MAX);
    EXPECT_SAME("%25lld|%-25lld|%025lld|%.25lld", LLONG_MIN, LLONG_MIN, LLONG_MIN, LLONG_MIN);
}

TEST(Vfprintf, UnsignedConversions) {
    EXPECT_SAME("%u|%u|%x|%X|%o", 0u, UINT_MAX, 0xdeadbeefu, 0xdeadbeefu, 0777u);
    EXPECT_SAME("%#o|%#o|%#.0o|%#5o|%#.3o|%#-6o|", 0u, 8u, 0u, 8u, 8u, 8u);
    EXPECT_SAME("%#x|%#X|%#x|%#.0x|%#08x|%#-8x|%#8.4x", 0u, 255u, 255u, 0u, 255u, 255u, 255u);
    // Precision 0 with value 0 prints no digits; the width stays.
    EXPECT_SAME("%.0d|%.0u|%.0x|%.0o|%5.0d|%-5.0u|%05.0x|", 0, 0u, 0u, 0u, 0, 0u, 0u);
    EXPECT_SAME("%+u|% u|%+x", 5u, 5u, 5u);
    EXPECT_SAME("%hhu|%hhx|%hu|%hx", 300u, 511u, 70000u, 0x12345u);
    EXPECT_SAME("%lu|%lx|%lo", ULONG_MAX, ULONG_MAX, ULONG_MAX);
    EXPECT_SAME("%llu|%llx|%llX|%llo|%#llo", ULLONG_MAX, ULLONG_MAX, ULLONG_MAX, ULLONG_MAX,
                ULLONG_MAX);
    // Around the 32-bit and 16-bit steps of the decimal conversion.
    EXPECT_SAME("%llu|%llu|%llu|%llu|%llu|%llu", 4294967295ull, 4294967296ull, 42949672959ull,
                281474976710655ull, 10000000000000000000ull, 655359999999ull);
    EXPECT_SAME("%ju|%zu|%zx|%tu", UINTMAX_MAX, SIZE_MAX, SIZE_MAX, ptrdiff_t(12));
}

TEST(Vfprintf, WidthAndPrecisionFromArguments) {
    EXPECT_SAME("%*d|%-*d|%*d|", 6, 42, 6, 42, -6, 42);
    EXPECT_SAME("%.*d|%.*d|%.*d|", 4, 42, -1, 42, 0, 0);
    EXPECT_SAME("%*.*d|%-*.*s|%*c|", 8, 5, -42, 6, 2, "abc", -3, 'z');
    EXPECT_SAME("%0*d|%0*d", 5, -3, -5, -3);
}

TEST(Vfprintf, CharactersAndStrings) {
    EXPECT_SAME("%s|%10s|%-10s|%.2s|%10.2s|%-10.2s|%.0s|%s|", "hello", "hello", "hello",
                "hello", "hello", "hello", "hello", "");
    EXPECT_SAME("%.*s|%.*s|%.*s", 3, "abcdef", -1, "abc", 10, "abc");
    EXPECT_SAME("%c|%5c|%-5c|%c%c", 'a', 'b', 'c', 0, 255);
    EXPECT_SAME("100%%|%%d|%s%%", "x");
    // The daemon's callback message and its logger's wide form.
    EXPECT_SAME("%##s|%S|%ls|%5ls|%-5ls|%.2ls|", "name", L"wide", L"abc", L"ab", L"ab", L"abc");
    EXPECT_SAME("%lc|%C|%3lc", wint_t(L'x'), wint_t(L'y'), wint_t(L'z'));
    // A character the C locale cannot write fails the call.
    EXPECT_SAME("%ls", L"\u00e9");
}

TEST(Vfprintf, ErrorTextFromErrno) {
    errno = ENOENT;
    EXPECT_SAME("%m|%.6m|%30m|%-30m|%d", 5);
    errno = EACCES;
    EXPECT_SAME("%s: %m", "open");
}

TEST(Vfprintf, OutputLongerThanItsBuffer) {
    std::string text(1000, 'x');
    EXPECT_SAME("%300s|%-300d|%0300d|%s|%.700s", "a", 1, -1, text.c_str(), text.c_str());
}

TEST(Vfprintf, CountsStoredByN) {
    // Each length modifier stores into its own type.
    struct Counts {
        signed char hh = -1;
        short h = -1;
        int plain = -1;
        long l = -1;
        long long ll = -1;
        intmax_t j = -1;
        size_t z = 1;
        ptrdiff_t t = -1;
        bool operator==(const Counts &) const = default;
    } a, b;
    const char *fmt = "a%hhnbc%hnd%ne%-5d%lnf%llng%jnh%zni%tn";
    EXPECT_EQ(ours(fmt, &a.hh, &a.h, &a.plain, 7, &a.l, &a.ll, &a.j, &a.z, &a.t),
              theirs(fmt, &b.hh, &b.h, &b.plain, 7, &b.l, &b.ll, &b.j, &b.z, &b.t));
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.plain, 4);
    EXPECT_EQ(a.t, 14);
    // The first part of musl's syslog header: %n, then %.0d of a pid of 0.
    int ha = -1, hb = -1;
    const char *header = "<%d>%s %n%s%s%.0d%s: ";
    EXPECT_EQ(ours(header, 14, "Jan  3 06:00:00", &ha, "id", "", 0, ""),
              theirs(header, 14, "Jan  3 06:00:00", &hb, "id", "", 0, ""));
    EXPECT_EQ(ha, hb);
    EXPECT_EQ(ours(header, 14, "Jan  3 06:00:00", &ha, "id", "[", 123, "]"),
              theirs(header, 14, "Jan  3 06:00:00", &hb, "id", "[", 123, "]"));
    EXPECT_EQ(ha, 20);
}

TEST(Vfprintf, PointersAsMuslPrintsThem) {
    // %#x with two digits for each byte of the pointer; 0 has no 0x.
    int x = 0;
    int digits = int(2 * sizeof(void *));
    EXPECT_EQ(ours("%p|%20p", static_cast<void *>(&x), static_cast<void *>(&x)),
              theirs("%#.*lx|%#20.*lx", digits, (unsigned long)(uintptr_t)&x, digits,
                     (unsigned long)(uintptr_t)&x));
    EXPECT_EQ(ours("%p", nullptr), theirs("%.*x", digits, 0u));
}

TEST(Vfprintf, FloatingPointTakesItsArgumentAndPrintsAMark) {
    EXPECT_EQ(ours("%f|%d", 1.5, 7), (Result{"?|7", 3}));
    EXPECT_EQ(ours("%.0e|%5g|%-4a|%s", 1e300, -0.0, 2.0, "x"), (Result{"?|    ?|?   |x", 14}));
    EXPECT_EQ(ours("%Lf|%LG|%d", 1.5L, 2.5L, -1), (Result{"?|?|-1", 6}));
    // Enough integers after a long double that some of them follow it in
    // memory (x86_64 passes the first few in registers).
    EXPECT_EQ(ours("%Lf%d%d%d%d%d%d%d", 1.5L, 1, 2, 3, 4, 5, 6, 7), (Result{"?1234567", 8}));
}

TEST(Vfprintf, FormatsItCannotFollowFail) {
    struct Case {
        const char *format;
        int error;
    } cases[] = {
        {"%1$d", EINVAL},            // numbered arguments
        {"%k", EINVAL},              // no such conversion
        {"abc%", EINVAL},            // the format ends inside a conversion
        {"%99999999999d", EOVERFLOW},
        {"%.99999999999d", EOVERFLOW},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        Result r = ours(c.format, 1);
        EXPECT_EQ(r.returned, -1);
        EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(ours("%*d", INT_MIN, 1), (Result{"", -1, EOVERFLOW}));
    // What came before the failure is written; of a field that would take
    // the output past INT_MAX characters, nothing is.
    EXPECT_EQ(ours("ab%*d", INT_MAX - 1, 1), (Result{"ab", -1, EOVERFLOW}));
    EXPECT_EQ(ours("ab%*s", INT_MAX - 1, "x"), (Result{"ab", -1, EOVERFLOW}));
    EXPECT_EQ(ours("ab%*ls", INT_MAX - 1, L"x"), (Result{"ab", -1, EOVERFLOW}));
    EXPECT_EQ(ours("ab%kcd", 1), (Result{"ab", -1, EINVAL}));
}

int oursTo(FILE *stream, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vesk_vfprintf(stream, fmt, ap);
    va_end(ap);
    return r;
}

TEST(Vfprintf, AFailedWriteFailsTheCall) {
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);
    errno = 0;
    EXPECT_EQ(oursTo(full, "%s %d", "no room", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    fclose(full);
}

}  // namespace
