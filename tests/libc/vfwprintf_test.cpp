// The project's vfwprintf (libc/vfwprintf.c, here as vesk_vfwprintf over
// vesk_vfprintf) onto a wide memory stream of musl's, which takes bytes as
// musl's own wide printf puts them there, against musl's vswprintf, as the
// daemon's logger calls it. Built for the musl targets only: glibc's wide
// streams take no bytes.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

extern "C" int vesk_vfwprintf(FILE *stream, const wchar_t *format, va_list ap);

namespace {

struct Result {
    std::wstring text;
    int returned;
    bool operator==(const Result &) const = default;
};

void PrintTo(const Result &r, std::ostream *os) {
    *os << '"';
    for (wchar_t c : r.text) *os << (c >= 32 && c < 127 ? char(c) : '?');
    *os << "\" returning " << r.returned;
}

Result ours(const wchar_t *fmt, ...) {
    wchar_t *data = nullptr;
    size_t size = 0;
    FILE *stream = open_wmemstream(&data, &size);
    va_list ap;
    va_start(ap, fmt);
    int returned = vesk_vfwprintf(stream, fmt, ap);
    va_end(ap);
    fclose(stream);
    Result r{std::wstring(data, size), returned};
    free(data);
    return r;
}

Result theirs(const wchar_t *fmt, ...) {
    wchar_t buffer[2048];
    va_list ap;
    va_start(ap, fmt);
    int returned = vswprintf(buffer, 2048, fmt, ap);
    va_end(ap);
    return {std::wstring(buffer, returned < 0 ? 0 : size_t(returned)), returned};
}

#define EXPECT_SAME(...) EXPECT_EQ(ours(__VA_ARGS__), theirs(__VA_ARGS__)) << #__VA_ARGS__

TEST(Vfwprintf, LikeMuslsWidePrintf) {
    // The daemon's log formats, widened.
    EXPECT_SAME(L"server: %s: %s failed %d (%s)", "detector", "socket", 97, "Address in use");
    EXPECT_SAME(L"Service \"%s\" is now \"%.*s\": %S", "Printer", 5, "Printer (2)", L"taken");
    EXPECT_SAME(L"Not advertising %lu addresses%c %ld", 3ul, ':', -7l);
    // (A %c of 0 is in the static link test: the memory stream ends its
    // text at a null character.)
    EXPECT_SAME(L"%5s|%-5s|%.2s|%5.1s|%c|%%|%5c|%s", "ab", "ab", "abc", "abc", 'A', 'x', "\xff");
    EXPECT_SAME(L"%ls|%5ls|%-5ls|%.2ls|%lc|%S|%C", L"wide", L"ab", L"ab", L"abc", wint_t(L'w'),
                L"S", wint_t(L'C'));
    EXPECT_SAME(L"%d|%+5d|%-5u|%05x|%#o|%.0d|%lld|%llu|%hhd|%zu", INT_MIN, 42, 7u, 255u, 8u, 0,
                LLONG_MIN, ULLONG_MAX, 300, size_t(12));
    EXPECT_SAME(L"%*d|%-*.*s|", -6, 42, 8, 3, "abcdef");
    std::string longText(600, 'y');
    EXPECT_SAME(L"%s and %400d", longText.c_str(), 5);
}

TEST(Vfwprintf, CountsLikeMuslsWidePrintf) {
    int a = -1, b = -1;
    EXPECT_EQ(ours(L"abc%s%n|", "de", &a), theirs(L"abc%s%n|", "de", &b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, 5);
}

TEST(Vfwprintf, ANonAsciiByteOfPercentCIsWrittenAsItsCharacter) {
    // As %s writes the same byte (musl's own wide printf fails the call here).
    EXPECT_EQ(ours(L"a%cb", 255), theirs(L"a%sb", "\xff"));
}

TEST(Vfwprintf, AFormatCharacterWithoutABytesFormFails) {
    errno = 0;
    EXPECT_EQ(ours(L"caf\u00e9 %d", 1).returned, -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(theirs(L"caf\u00e9 %d", 1).returned, -1);
}

}  // namespace
