// The project's strtol family (libc/strtol.c, built here with the prefix
// vesk_) against the C library's: glibc's on the build machine, musl's in the
// cross builds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <string>

extern "C" {
long vesk_strtol(const char *, char **, int);
long long vesk_strtoll(const char *, char **, int);
intmax_t vesk_strtoimax(const char *, char **, int);
unsigned long vesk_strtoul(const char *, char **, int);
unsigned long long vesk_strtoull(const char *, char **, int);
uintmax_t vesk_strtoumax(const char *, char **, int);
}

namespace {

// The value, errno and the length read of one call. Where nothing is read,
// musl sets EINVAL and glibc leaves errno alone (POSIX allows both): errno is
// compared only where something was read.
template <typename T>
struct Parsed {
    T value;
    // Zero when nothing was read, whatever the call left in errno.
    int error;
    // Counts from the start of the text, so skipped white space, sign and prefix are included.
    long used;
    bool operator==(const Parsed &) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show both results when a
// comparison fails.
template <typename T>
void PrintTo(const Parsed<T> &p, std::ostream *os) {
    *os << p.value << " (errno " << p.error << ", " << p.used << " characters)";
}

// T is deduced from the function pointer, so two results compare only if both functions return the
// same type.
template <typename T>
Parsed<T> parse(T (*f)(const char *, char **, int), const char *s, int base) {
    char *end = nullptr;
    // A successful call leaves errno as it was, so an ERANGE from an earlier text would otherwise
    // show up here.
    errno = 0;
    T v = f(s, &end, base);
    // "  \t\n\v\f\r42x" in base 10 gives 9: seven white-space characters and two digits. "+" gives
    // 0, as the end pointer goes back to the start.
    long used = long(end - s);
    return {v, used > 0 ? errno : 0, used};
}

// The large numbers come in pairs on either side of the 32-bit and 64-bit limits, so both widths
// of long meet their overflow edge.
const char *const kTexts[] = {
    "0", "1", "42", "  \t\n\v\f\r42x", "+7", "-7", "-0", "+", "-", "", "   ", "x", "+-1",
    "0x1f", "0X1F", "0x", "0xg", "-0x10", "0x0x1", "017", "08", "0b101", "z", "Zz", "1e3",
    "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295", "4294967296",
    "-4294967295", "-4294967296", "9223372036854775807", "9223372036854775808",
    "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
    "18446744073709551616", "-18446744073709551615", "-18446744073709551616",
    "99999999999999999999999999 tail", "0xffffffffffffffff", "0x10000000000000000",
    "01777777777777777777777", "02000000000000000000000", "7fffffff", "zzzzzzzzzzzzz",
    "1111111111111111111111111111111111111111111111111111111111111111",
    "10000000000000000000000000000000000000000000000000000000000000000",
    "000000000000000000000000000000000000000000000000000000000000000001",
};
// Base 0 takes the base from the prefix: "017" is 15 there but 17 in base 10.
const int kBases[] = {0, 2, 8, 10, 16, 36};

#define EXPECT_SAME_FOR_ALL(ours, theirs)                                             \
    for (const char *text : kTexts)                                                   \
        for (int base : kBases)                                                       \
            EXPECT_EQ(parse(ours, text, base), parse(theirs, text, base))             \
                << "\"" << text << "\" in base " << base

TEST(Strtol, SignedLikeTheCLibrary) {
    EXPECT_SAME_FOR_ALL(vesk_strtol, strtol);
    EXPECT_SAME_FOR_ALL(vesk_strtoll, strtoll);
    EXPECT_SAME_FOR_ALL(vesk_strtoimax, strtoimax);
}

TEST(Strtol, UnsignedLikeTheCLibrary) {
    EXPECT_SAME_FOR_ALL(vesk_strtoul, strtoul);
    EXPECT_SAME_FOR_ALL(vesk_strtoull, strtoull);
    EXPECT_SAME_FOR_ALL(vesk_strtoumax, strtoumax);
}

// parse() passes an end pointer to each call, so the null one is tested separately.
TEST(Strtol, WithoutAnEndPointerAndInAnyBase) {
    EXPECT_EQ(vesk_strtoul("0x1F", nullptr, 0), 31u);
    for (int base = 2; base <= 36; base++) {
        SCOPED_TRACE(base);
        // Base 2 stops after "1", bases 3 to 35 after "12", and base 36 reads all five characters.
        EXPECT_EQ(parse(vesk_strtoull, "12zZ9", base), parse(strtoull, "12zZ9", base));
        EXPECT_EQ(parse(vesk_strtoll, "-Zz19", base), parse(strtoll, "-Zz19", base));
    }
}

// errno is checked directly because parse() hides it when nothing is read.
TEST(Strtol, NoDigitsSetEinvalAsMuslDoes) {
    for (const char *text : {"", " +", "-x", "g"}) {
        SCOPED_TRACE(text);
        char *end = nullptr;
        errno = 0;
        EXPECT_EQ(vesk_strtoul(text, &end, 16), 0u);
        EXPECT_EQ(errno, EINVAL);
        // Compares addresses: the skipped space and sign of " +" must not count as read.
        EXPECT_EQ(end, text);
    }
}

TEST(Strtol, AnInvalidBaseReadsNothing) {
    for (int base : {-1, 1, 37, 100}) {
        SCOPED_TRACE(base);
        errno = 0;
        EXPECT_EQ(vesk_strtoul("10", nullptr, base), 0u);
        EXPECT_EQ(errno, EINVAL);
        // Cleared again, or the EINVAL of the call above would satisfy the next check.
        errno = 0;
        EXPECT_EQ(vesk_strtol("-10", nullptr, base), 0);
        EXPECT_EQ(errno, EINVAL);
    }
}

}  // namespace
